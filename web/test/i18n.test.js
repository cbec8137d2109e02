// Message formatting, pseudo-localisation, locale choice and the size and
// resolution formats.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { beforeEach, describe, test } from 'node:test';

import { ENGLISH, LOCALES, PSEUDO_LOCALES } from '../assets/catalog.js';
import {
  LOCALE_CODES,
  formatDate,
  formatMessage,
  formatRate,
  formatSeconds,
  formatSize,
  formatSizeCompact,
  formatSizeOf,
  isRtlLocale,
  matchLocale,
  pickLocale,
  pseudoLocalize,
  resolutionLabel,
  translate,
  useLocale,
} from '../assets/i18n.js';

const FSI = '\u2068';
const PDI = '\u2069';

describe('formatMessage', () => {
  const items = '{n, plural, one {# item} other {# items}}';

  test('plural, exact branches, offset and "#"', () => {
    const cases = [
      [items, { n: 1 }, 'en', '1 item'],
      [items, { n: 1000 }, 'en', '1,000 items'],
      [items, { n: 0 }, 'en', '0 items'],
      [items, {}, 'en', '0 items'], // a missing value counts as 0
      [items, { n: '3' }, 'en', '3 items'],
      [items, { n: 1234.5 }, 'de', '1.234,5 items'],
      ['{n, plural, =0 {none} one {# item} other {# items}}', { n: 0 }, 'en', 'none'],
      // =1 wins over the category "one"
      ['{n, plural, =1 {just one} one {# item} other {# items}}', { n: 1 }, 'en', 'just one'],
      // the exact branch looks at the value, the category and "#" at value - offset
      ['{n, plural, offset:1 =1 {only you} one {you and # other} other {you and # others}}', { n: 1 }, 'en', 'only you'],
      ['{n, plural, offset:1 =1 {only you} one {you and # other} other {you and # others}}', { n: 2 }, 'en', 'you and 1 other'],
      ['{n, plural, offset:1 =1 {only you} one {you and # other} other {you and # others}}', { n: 5 }, 'en', 'you and 4 others'],
      // Polish and Arabic categories come from the locale
      ['{n, plural, one {plik} few {pliki} many {plików} other {pliku}}', { n: 3 }, 'pl', 'pliki'],
      ['{n, plural, one {plik} few {pliki} many {plików} other {pliku}}', { n: 5 }, 'pl', 'plików'],
      ['{n, plural, zero {z} one {o} two {t} few {f} many {m} other {x}}', { n: 11 }, 'ar', 'm'],
      // a pseudo-locale formats numbers and plurals as English
      [items, { n: 1000 }, 'qps-ploc', '1,000 items'],
      // "#" in a select nested in a plural branch
      ['{n, plural, other {{kind, select, file {# files} other {# things}}}}', { n: 2, kind: 'file' }, 'en', '2 files'],
      // a nested plural takes over "#"
      ['{a, plural, other {# / {b, plural, other {#}}}}', { a: 1, b: 2 }, 'en', '1 / 2'],
    ];
    for (const [message, args, locale, want] of cases) {
      assert.equal(formatMessage(message, args, locale), want, `${message} ${JSON.stringify(args)} ${locale}`);
    }
  });

  test('selectordinal uses ordinal categories', () => {
    const m = '{n, selectordinal, one {#st} two {#nd} few {#rd} other {#th}}';
    assert.deepEqual(
      [1, 2, 3, 4, 11, 12, 13, 21, 22, 101].map((n) => formatMessage(m, { n }, 'en')),
      ['1st', '2nd', '3rd', '4th', '11th', '12th', '13th', '21st', '22nd', '101st'],
    );
  });

  test('simple arguments, select and plain text', () => {
    const cases = [
      ['Hello {name}!', { name: 'Ann' }, 'Hello Ann!'],
      ['{ name }', { name: 'Ann' }, 'Ann'], // blanks around the name
      ['[{missing}]', {}, '[]'],
      ['[{gone}]', { gone: null }, '[]'],
      ['{n} files', { n: 12345 }, '12,345 files'],
      ['{n} files', { n: '12345' }, '12345 files'], // text stays text
      ['{a.b_1}', { 'a.b_1': 'dotted' }, 'dotted'],
      ['{on}', { on: true }, 'true'],
      ['Price: # 5', {}, 'Price: # 5'], // "#" outside plural
      ['{side, select, received {this PC} other {your iPhone}}', { side: 'received' }, 'this PC'],
      ['{side, select, received {this PC} other {your iPhone}}', { side: 'sent' }, 'your iPhone'],
      ['{side, select, received {this PC} other {your iPhone}}', {}, 'your iPhone'],
      ['{k, select, a-b_1 {dash} other {no}}', { k: 'a-b_1' }, 'dash'],
      ["It's {n}", { n: 1 }, "It's 1"], // no quoting
      ['a } b', {}, 'a } b'],
      ['', {}, ''],
    ];
    for (const [message, args, want] of cases) {
      assert.equal(formatMessage(message, args, 'en'), want, message);
    }
  });

  test('errors name the message or the argument', () => {
    const cases = [
      ['Hello {name', 'unbalanced braces in message: Hello {name'],
      ['{n, plural, one {x} other {y}', 'unbalanced braces in message: {n, plural, one {x} other {y}'],
      ['{na me}', 'bad argument: {na me}'],
      ['{}', 'bad argument: {}'],
      ['{n, number}', 'bad argument: {n, number}'],
      ['{n, plural}', 'bad argument: {n, plural}'],
      ['{nä}', 'bad argument: {nä}'],
      ['{n, plural, one {x} oops}', 'bad branch in: {n, plural, one {x} oops}'],
      ['{n, plural, offset:x other {y}}', 'bad branch in: {n, plural, offset:x other {y}}'],
      ['{n, select, =a {x} other {y}}', 'bad branch in: {n, select, =a {x} other {y}}'],
      ['{n, plural, one {x}}', 'missing other branch: {n, plural, one {x}}'],
      ['{n, select, }', 'missing other branch: {n, select, }'],
      // nested errors surface too
      ['{n, plural, other {{bad arg}}}', 'bad argument: {bad arg}'],
    ];
    for (const [message, error] of cases) {
      assert.throws(() => formatMessage(message, { n: 1 }, 'en'), { message: error }, message);
    }
  });

  test('every catalog message formats in English and under both pseudo-locales', () => {
    const args = new Proxy({}, { has: () => true, get: () => 2, getOwnPropertyDescriptor: () => ({ value: 2, configurable: true, enumerable: true }) });
    for (const [key, { message }] of Object.entries(ENGLISH)) {
      assert.doesNotThrow(() => formatMessage(message, args, 'en'), key);
      assert.doesNotThrow(() => formatMessage(pseudoLocalize(message), args, 'qps-ploc'), key);
    }
  });
});

describe('shipped translations', () => {
  // Every branch of every translated message goes through the front end's own
  // formatter in its locale: the numbers reach each plural category of the
  // shipped languages, the words each select branch of the catalog.
  test('every message formats in its own locale', () => {
    const probes = [0, 1, 2, 3, 5, 11, 21, 22, 100, 101, 111, 1_000_000, 'received', 'sent'];
    for (const { code } of LOCALES.filter((l) => l.code !== 'en')) {
      const bundle = JSON.parse(readFileSync(new URL(`../locales/${code}.json`, import.meta.url), 'utf8'));
      for (const [key, message] of Object.entries(bundle)) {
        for (const value of probes) {
          const args = new Proxy({}, {
            has: () => true,
            get: () => value,
            getOwnPropertyDescriptor: () => ({ value, configurable: true, enumerable: true }),
          });
          assert.doesNotThrow(() => formatMessage(message, args, code), `${code} ${key}`);
        }
      }
    }
  });
});

describe('pseudoLocalize', () => {
  test('letters, brackets and filler', () => {
    const cases = [
      ['Home', '[Ĥöɱé ļöŕéɱ]'], // 4 letters need 2 filler letters: one word
      ['', ''],
      ['42 ✓', '[42 ✓]'], // nothing replaced, no filler
      ['Ünï', '[Üñï ļöŕéɱ]'], // only ASCII letters change and count
      ['abcdefghijkl', '[áƀçðéƒĝĥîĵķļ ļöŕéɱ]'], // 12 letters need 5 filler letters: "ļöŕéɱ" has 5
      ['abcdefghijklm', '[áƀçðéƒĝĥîĵķļɱ ļöŕéɱ îþšûɱ]'], // 13 letters need 6: a second word
      ['abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ',
        '[áƀçðéƒĝĥîĵķļɱñöþǫŕšţûṽŵẋýžÅƁÇÐÉƑĜĤÎĴĶĻṀÑÖÞǪŔŠŢÛṼŴẊÝŽ ļöŕéɱ îþšûɱ ðöļöŕ šîţ áɱéţ]'],
      ['Send to {phone}', '[Šéñð ţö {phone} ļöŕéɱ]'],
      ['or <0>browse files</0>', '[öŕ <0>ƀŕöŵšé ƒîļéš</0> ļöŕéɱ îþšûɱ]'],
      ['Press <kbd>Ctrl</kbd>', '[Þŕéšš <kbd>Çţŕļ</kbd> ļöŕéɱ]'],
      ['a < b', '[á < ƀ ļöŕéɱ]'],
      ['open {', '[öþéñ { ļöŕéɱ]'], // an unbalanced brace is kept
      ['{n, plural, one {# item} other {# items}}', '[{n, plural, one {[# îţéɱ ļöŕéɱ]} other {[# îţéɱš ļöŕéɱ]}}]'],
      ['{n, plural, offset:1 =1 {x} other {y}}', '[{n, plural, offset:1 =1 {[ẋ ļöŕéɱ]} other {[ý ļöŕéɱ]}}]'],
    ];
    for (const [input, want] of cases) assert.equal(pseudoLocalize(input), want, input);
  });

  test('filler words cycle through the list', () => {
    // 200 letters need 80 filler letters: the twelve words (65) and then
    // "ļöŕéɱ îþšûɱ ðöļöŕ" again (80).
    const out = pseudoLocalize('a'.repeat(200));
    assert.ok(
      out.endsWith(' ļöŕéɱ îþšûɱ ðöļöŕ šîţ áɱéţ çöñšéçţéţûŕ áðîþîšçîñĝ éļîţ šéð ðö éîûšɱöð ţéɱþöŕ ļöŕéɱ îþšûɱ ðöļöŕ]'),
      out,
    );
  });

  test('the result still formats', () => {
    const p = pseudoLocalize('{n, plural, one {# file} other {# files}} for {name}');
    assert.equal(formatMessage(p, { n: 2, name: 'Ann' }, 'qps-ploc'), '[[2 ƒîļéš ļöŕéɱ] ƒöŕ Ann ļöŕéɱ]');
  });
});

describe('translate', () => {
  beforeEach(() => useLocale('en', {}));

  test('lookup and fallbacks', () => {
    assert.equal(translate('nav.home'), 'Home');
    assert.equal(translate('no.such.key'), 'no.such.key');
    assert.equal(translate('no.such.key', { n: 1 }), 'no.such.key');
    useLocale('de', { 'nav.home': 'Start', 'nav.history': '' });
    assert.equal(translate('nav.home'), 'Start');
    assert.equal(translate('nav.history'), 'History'); // empty translation
    assert.equal(translate('nav.clipboard'), 'Clipboard'); // missing translation
    useLocale('de', { 'nav.home': 'Start', 'nav.history': 5 }); // not all strings: ignored whole
    assert.equal(translate('nav.home'), 'Home');
    useLocale('de', ['Start']);
    assert.equal(translate('nav.home'), 'Home');
    useLocale('qps-ploc', { 'nav.home': 'Start' });
    assert.equal(translate('nav.home'), '[Ĥöɱé ļöŕéɱ]');
    assert.equal(translate('no.such.key'), 'no.such.key');
  });

  test('string arguments are isolated in right-to-left locales only', () => {
    useLocale('en', {});
    assert.equal(translate('toast.startFailed', { error: 'disk' }), 'Velkrin couldn’t start: disk');
    for (const code of ['ar', 'fa', 'he', 'qps-plocm']) {
      useLocale(code, { 'row.to': 'إلى {phone}', 'time.minAgo': '{n} د' });
      const phone = code === 'qps-plocm' ? '[Ţö {phone} ļöŕéɱ]' : 'إلى {phone}';
      assert.equal(translate('row.to', { phone: 'Ann' }), phone.replace('{phone}', `${FSI}Ann${PDI}`), code);
      // already isolated: not wrapped twice; empty: nothing to wrap
      assert.equal(translate('row.to', { phone: `${FSI}Ann${PDI}` }), phone.replace('{phone}', `${FSI}Ann${PDI}`), code);
      assert.equal(translate('row.to', { phone: '' }), phone.replace('{phone}', ''), code);
    }
    useLocale('ar', { 'time.minAgo': '{n} د' });
    const n = translate('time.minAgo', { n: 5 });
    assert.ok(!n.includes(FSI), 'numbers are not wrapped');
  });
});

describe('locales', () => {
  test('the locale table', () => {
    assert.deepEqual(
      LOCALES.map((l) => l.code),
      ['en', 'zh-Hans', 'zh-Hant', 'ja', 'ko', 'hi', 'ar', 'fa', 'he', 'tr', 'ru', 'uk', 'pl', 'cs', 'hu', 'ro',
        'el', 'de', 'fr', 'es', 'pt-BR', 'pt-PT', 'it', 'nl', 'sv', 'da', 'nb', 'fi', 'id', 'th', 'vi'],
    );
    assert.deepEqual(LOCALES.filter((l) => l.rtl).map((l) => l.code), ['ar', 'fa', 'he']);
    assert.ok(LOCALES.every((l) => typeof l.name === 'string' && l.name !== ''));
    assert.deepEqual([...PSEUDO_LOCALES], ['qps-ploc', 'qps-plocm']);
    assert.equal(LOCALE_CODES.length, 33);
    assert.deepEqual(
      LOCALE_CODES.filter(isRtlLocale),
      ['ar', 'fa', 'he', 'qps-plocm'],
    );
    assert.equal(Object.keys(ENGLISH).length, 736);
  });

  test('matching one tag', () => {
    const cases = [
      ['zh-TW', 'zh-Hant'], ['zh-HK', 'zh-Hant'], ['zh-MO', 'zh-Hant'], ['zh-Hant-CN', 'zh-Hant'],
      ['zh-CN', 'zh-Hans'], ['zh', 'zh-Hans'], ['zh-SG', 'zh-Hans'], ['ZH_hans', 'zh-Hans'],
      ['pt', 'pt-BR'], ['pt-BR', 'pt-BR'], ['pt-br', 'pt-BR'], ['pt-AO', 'pt-PT'], ['pt-PT', 'pt-PT'],
      ['nn-NO', 'nb'], ['no', 'nb'], ['nb-NO', 'nb'],
      ['iw', 'he'], ['iw-IL', 'he'], ['in', 'id'],
      ['EN_us', 'en'], [' de-AT ', 'de'], ['fr-CA', 'fr'], ['ar-EG', 'ar'], ['sr-Latn', null],
      ['qps-ploc', 'qps-ploc'], ['QPS-PLOCA', 'qps-ploc'], ['qps-plocm', 'qps-plocm'], ['qps-mirror', 'qps-plocm'],
      ['xx', null], ['', null], ['   ', null], [null, null], [undefined, null], [42, null], ['qps', null],
    ];
    for (const [tag, want] of cases) assert.equal(matchLocale(tag), want, String(tag));
  });

  test('choosing: saved choice, then preferred languages, then English', () => {
    assert.equal(pickLocale(['de-DE', 'fr'], 'ja'), 'ja');
    assert.equal(pickLocale(['xx', 'fr-FR', 'de'], null), 'fr');
    assert.equal(pickLocale(['xx'], 'yy'), 'en');
    assert.equal(pickLocale(['xx'], null), 'en');
    assert.equal(pickLocale([], undefined), 'en');
    assert.equal(pickLocale(undefined, 'qps-ploc'), 'qps-ploc');
    assert.equal(pickLocale(['zh-TW'], 'klingon'), 'zh-Hant');
  });
});

describe('formats', () => {
  beforeEach(() => useLocale('en', {}));

  test('formatSize', () => {
    const cases = [
      [0, '0 B'], [999, '999 B'], [1000, '1.0 KB'], [1049, '1.0 KB'], [9949, '9.9 KB'], [12345, '12 KB'],
      [999_000, '999 KB'], [1_500_000, '1.5 MB'], [10_000_000, '10 MB'], [2_345_000_000, '2.3 GB'],
      [7e12, '7.0 TB'], [12_345e12, '12,345 TB'],
    ];
    for (const [bytes, want] of cases) assert.equal(formatSize(bytes), want, String(bytes));
    useLocale('de', {});
    assert.equal(formatSize(1_500_000), '1,5 MB');
    assert.equal(formatSize(1_234_567_000_000_000), '1.235 TB');
  });

  test('compact sizes and progress amounts', () => {
    assert.equal(formatSizeCompact(1_500_000, 2), '1.5 MB');
    assert.equal(formatSizeCompact(1_000_000, 2), '1 MB');
    assert.equal(formatSizeCompact(1_234_567, 2), '1.23 MB');
    assert.equal(formatSizeCompact(999, 2), '999 B');
    assert.equal(formatSizeOf(3_200_000, 10_000_000), '3.2 of 10 MB');
    assert.equal(formatSizeOf(12_000_000, 40_000_000), '12 of 40 MB');
    assert.equal(formatSizeOf(500, 900), '500 of 900 B');
  });

  test('bit rates below 1 Mbit/s read in kbit/s, never as 0 Mbit/s', () => {
    const cases = [
      [0, '0 kbit/s'], [40, '40 kbit/s'], [312.6, '313 kbit/s'], [999.4, '999 kbit/s'], [999.6, '1 Mbit/s'],
      [1000, '1 Mbit/s'], [2450, '2.5 Mbit/s'], [12_000, '12 Mbit/s'], [-5, '0 kbit/s'], [undefined, '0 kbit/s'],
    ];
    for (const [kbps, want] of cases) assert.equal(formatRate(kbps), want, String(kbps));
    useLocale('de', { 'camera.kbps': '{n} kbit/s', 'camera.mbps': '{n} Mbit/s' });
    assert.equal(formatRate(2450), '2,5 Mbit/s');
  });

  test('resolutionLabel', () => {
    const cases = [
      [1920, 1080, '1080p'], [1080, 1920, '1080p'], [1280, 720, '720p'], [2560, 1440, '1440p'], [3840, 2160, '2160p'],
      [1170, 2532, '1170 × 2532'], [1440, 1080, '1440 × 1080'], [1080, 1080, '1080 × 1080'], [1940, 1080, '1080p'],
    ];
    for (const [w, h, want] of cases) assert.equal(resolutionLabel(w, h), want, `${w}x${h}`);
  });

  test('seconds and dates, also under a pseudo-locale', () => {
    assert.equal(formatSeconds(89.6), '90 seconds');
    assert.equal(formatSeconds(-3), '0 seconds');
    const jan5 = Date.UTC(2024, 0, 5, 12);
    assert.equal(formatDate(jan5), 'Jan 5, 2024');
    useLocale('qps-ploc', {});
    assert.equal(formatDate(jan5), '[Ĵáñ 5, 2024 ļöŕéɱ]');
  });
});
