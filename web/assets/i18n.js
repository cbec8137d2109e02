// Texts of the pages: locale choice and loading, filling a page's marked
// elements, message lookup and formatting, and the number, size and date
// formats of the views.
//
// The formatting half is plain logic (no DOM), so it runs under Node's test
// runner too; only loadLocale and applyTexts touch the document.
import { ENGLISH, LOCALES, PSEUDO_LOCALE, PSEUDO_LOCALE_MIRRORED } from './catalog.js';

// Every code a user can end up with: the shipped locales and the two pseudo ones.
export const LOCALE_CODES = Object.freeze([
  ...LOCALES.map((l) => l.code),
  PSEUDO_LOCALE,
  PSEUDO_LOCALE_MIRRORED,
]);

const FSI = '\u2068';
const PDI = '\u2069';

let currentCode = 'en';
let currentBundle = new Map();
const pseudoCache = new Map();

export function currentLocale() {
  return currentCode;
}

export function isPseudoLocale(code) {
  return code === PSEUDO_LOCALE || code === PSEUDO_LOCALE_MIRRORED;
}

export function isRtlLocale(code) {
  if (code === PSEUDO_LOCALE_MIRRORED) return true;
  const primary = String(code).split('-')[0].toLowerCase();
  return primary === 'ar' || primary === 'fa' || primary === 'he';
}

// The locale that numbers, plurals and dates follow: pseudo-locales read as English.
export function formattingLocale(code = currentCode) {
  return isPseudoLocale(code) ? 'en' : code;
}

// ---------------------------------------------------------------------------
// Formatter and plural-rule caches: building an Intl object is far slower
// than using one, and the views format on every progress event.

const intlCache = new Map();

function intl(Kind, locale, options) {
  const key = `${Kind.name}|${locale}|${JSON.stringify(options ?? {})}`;
  let f = intlCache.get(key);
  if (!f) {
    f = new Kind(locale, options);
    intlCache.set(key, f);
  }
  return f;
}

// The first formatter of a kind loads the browser's data for it, which takes
// long (a tenth of a second for numbers on a busy machine): the page builds
// one of each while it waits for the program, so the views' first ones come
// at no cost.
export function warmFormatters() {
  new Intl.NumberFormat().format(0);
  new Intl.PluralRules().select(0);
  new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' }).format(0);
}

function numberText(value, locale, options) {
  return intl(Intl.NumberFormat, formattingLocale(locale), options).format(value);
}

// ---------------------------------------------------------------------------
// Message formatting: an ICU-style subset with simple arguments, select,
// plural and selectordinal (with "=N" branches, offset and "#"). There is no
// quoting: an apostrophe is an ordinary character.

const ARGUMENT = /^\s*([A-Za-z0-9_.]+)\s*(?:,\s*(plural|select|selectordinal)\s*,([\s\S]*))?$/;
const SELECTOR = /^(=\d+|[A-Za-z0-9_-]+)/;

// Index of the "}" that balances the "{" at start, or -1.
function matchBrace(text, start) {
  let depth = 0;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (c === '{') depth++;
    else if (c === '}' && --depth === 0) return i;
  }
  return -1;
}

function skipBlanks(text, i) {
  while (i < text.length && /\s/.test(text[i])) i++;
  return i;
}

// {offset, branches: [{selector, body}]} of the text after the kind's comma;
// argText is the whole argument for the error texts.
function parseBranches(rest, argText) {
  const bad = () => new Error(`bad branch in: {${argText}}`);
  let i = skipBlanks(rest, 0);
  let offset = 0;
  if (rest.startsWith('offset:', i)) {
    i = skipBlanks(rest, i + 'offset:'.length);
    const digits = /^\d+/.exec(rest.slice(i));
    if (!digits) throw bad();
    offset = Number(digits[0]);
    i += digits[0].length;
  }
  const branches = [];
  for (;;) {
    i = skipBlanks(rest, i);
    if (i >= rest.length) break;
    const sel = SELECTOR.exec(rest.slice(i));
    if (!sel) throw bad();
    i = skipBlanks(rest, i + sel[0].length);
    if (rest[i] !== '{') throw bad();
    const end = matchBrace(rest, i);
    if (end < 0) throw bad();
    branches.push({ selector: sel[0], body: rest.slice(i + 1, end) });
    i = end + 1;
  }
  if (!branches.some((b) => b.selector === 'other')) {
    throw new Error(`missing other branch: {${argText}}`);
  }
  return { offset, branches };
}

// Splits "{...}"'s inside into name, kind and the raw branch text; throws
// "bad argument" for anything else.
function parseArgument(text) {
  const m = ARGUMENT.exec(text);
  if (!m) throw new Error(`bad argument: {${text}}`);
  return { name: m[1], kind: m[2] ?? null, rest: m[3] ?? '' };
}

function argValue(args, name) {
  return args != null && Object.hasOwn(args, name) ? args[name] : undefined;
}

function formatArgument(text, args, locale, hash) {
  const { name, kind, rest } = parseArgument(text);
  const value = argValue(args, name);
  if (kind === null) {
    if (value === undefined || value === null) return '';
    if (typeof value === 'number') return numberText(value, locale);
    return String(value);
  }
  const { offset, branches } = parseBranches(rest, text);
  const branch = (selector) => branches.find((b) => b.selector === selector);
  if (kind === 'select') {
    const key = value === undefined || value === null ? '' : String(value);
    const chosen = (key && branch(key)) || branch('other');
    return formatBody(chosen.body, args, locale, hash);
  }
  const n = value === undefined || value === null ? 0 : Number(value);
  const exact = branches.find((b) => b.selector[0] === '=' && Number(b.selector.slice(1)) === n);
  let chosen = exact;
  if (!chosen) {
    // Ordinal messages need the ordinal categories (1st, 2nd, 3rd): the
    // cardinal ones would make "2th" in English.
    const type = kind === 'selectordinal' ? 'ordinal' : 'cardinal';
    const category = intl(Intl.PluralRules, formattingLocale(locale), { type }).select(n - offset);
    chosen = branch(category) || branch('other');
  }
  return formatBody(chosen.body, args, locale, numberText(n - offset, locale));
}

function formatBody(message, args, locale, hash) {
  let out = '';
  let i = 0;
  while (i < message.length) {
    const c = message[i];
    if (c === '#') {
      out += hash !== undefined ? hash : '#';
      i++;
    } else if (c === '{') {
      const end = matchBrace(message, i);
      // Bodies are cut at balanced braces, so only a top-level message can
      // end here; the caller reports it with the whole message.
      if (end < 0) throw new UnbalancedBraces();
      out += formatArgument(message.slice(i + 1, end), args, locale, hash);
      i = end + 1;
    } else {
      let j = i + 1;
      while (j < message.length && message[j] !== '#' && message[j] !== '{') j++;
      out += message.slice(i, j);
      i = j;
    }
  }
  return out;
}

class UnbalancedBraces extends Error {}

// Formats message with args (an object of name -> value) in locale. Throws
// the formatter's errors; no message of the catalog raises one.
export function formatMessage(message, args, locale = currentCode) {
  const text = String(message);
  try {
    return formatBody(text, args ?? {}, locale, undefined);
  } catch (e) {
    if (e instanceof UnbalancedBraces) throw new Error(`unbalanced braces in message: ${text}`);
    throw e;
  }
}

// ---------------------------------------------------------------------------
// Pseudo-localisation: accented look-alikes, brackets and about 40 % filler,
// so untranslated, cut or concatenated texts stand out on screen.

const LOOK_ALIKES = new Map(
  [...'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'].map((c, i) => [
    c,
    [...'áƀçðéƒĝĥîĵķļɱñöþǫŕšţûṽŵẋýžÅƁÇÐÉƑĜĤÎĴĶĻṀÑÖÞǪŔŠŢÛṼŴẊÝŽ'][i],
  ]),
);
const FILLER = 'ļöŕéɱ îþšûɱ ðöļöŕ šîţ áɱéţ çöñšéçţéţûŕ áðîþîšçîñĝ éļîţ šéð ðö éîûšɱöð ţéɱþöŕ'.split(' ');

function pseudoArgument(text) {
  let parsed;
  try {
    parsed = parseArgument(text);
  } catch {
    return `{${text}}`; // left as it stands; the formatter reports it
  }
  if (parsed.kind === null) return `{${text}}`;
  let branches;
  try {
    branches = parseBranches(parsed.rest, text);
  } catch {
    return `{${text}}`;
  }
  const firstComma = text.indexOf(',');
  const head = text.slice(0, text.indexOf(',', firstComma + 1) + 1);
  let out = `{${head}`;
  if (branches.offset) out += ` offset:${branches.offset}`;
  for (const b of branches.branches) out += ` ${b.selector} {${pseudoLocalize(b.body)}}`;
  return `${out}}`;
}

export function pseudoLocalize(message) {
  const text = String(message ?? '');
  if (text === '') return '';
  let out = '';
  let letters = 0;
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '<') {
      const end = text.indexOf('>', i);
      if (end >= 0) {
        out += text.slice(i, end + 1);
        i = end + 1;
        continue;
      }
    } else if (c === '{') {
      const end = matchBrace(text, i);
      if (end >= 0) {
        out += pseudoArgument(text.slice(i + 1, end));
        i = end + 1;
        continue;
      }
    }
    const look = LOOK_ALIKES.get(c);
    if (look) {
      letters++;
      out += look;
    } else {
      out += c;
    }
    i++;
  }
  const need = Math.ceil(letters * 0.4);
  const words = [];
  for (let have = 0, k = 0; have < need; k++) {
    const w = FILLER[k % FILLER.length];
    words.push(w);
    have += [...w].length;
  }
  return `[${out}${words.length ? ` ${words.join(' ')}` : ''}]`;
}

// ---------------------------------------------------------------------------
// Lookup.

// Wraps string arguments in first-strong isolates so that a name written
// left to right keeps its shape inside a right-to-left sentence.
function isolateArguments(args) {
  const out = {};
  for (const [k, v] of Object.entries(args)) {
    out[k] = typeof v === 'string' && v !== '' && !v.startsWith(FSI) ? `${FSI}${v}${PDI}` : v;
  }
  return out;
}

// The text of key in the current locale, formatted with args.
export function translate(key, args) {
  if (!Object.hasOwn(ENGLISH, key)) return key;
  const english = ENGLISH[key].message;
  let message;
  if (isPseudoLocale(currentCode)) {
    message = pseudoCache.get(key);
    if (message === undefined) {
      message = pseudoLocalize(english);
      pseudoCache.set(key, message);
    }
  } else {
    const translated = currentBundle.get(key);
    message = translated ? translated : english;
  }
  const a = args && isRtlLocale(currentCode) ? isolateArguments(args) : args;
  return formatMessage(message, a, currentCode);
}

// ---------------------------------------------------------------------------
// Locale choice.

// The code (or pseudo-locale) that one language tag stands for, or null.
export function matchLocale(tag) {
  if (typeof tag !== 'string') return null;
  const t = tag.trim().replaceAll('_', '-').toLowerCase();
  if (t === '') return null;
  if (t.startsWith('qps-plocm') || t === 'qps-mirror') return PSEUDO_LOCALE_MIRRORED;
  if (t.startsWith('qps-ploc')) return PSEUDO_LOCALE;
  const exact = LOCALE_CODES.find((c) => c.toLowerCase() === t);
  if (exact) return exact;
  const [first, ...rest] = t.split('-');
  if (first === 'zh') {
    return rest.some((s) => s === 'hant' || s === 'tw' || s === 'hk' || s === 'mo') ? 'zh-Hant' : 'zh-Hans';
  }
  if (first === 'pt') return rest.length === 0 || rest.includes('br') ? 'pt-BR' : 'pt-PT';
  if (first === 'no' || first === 'nn' || first === 'nb') return 'nb';
  if (first === 'iw') return 'he';
  if (first === 'in') return 'id';
  return LOCALE_CODES.includes(first) ? first : null;
}

// The saved choice first, then the preferred languages in order; else "en".
export function pickLocale(preferred, saved) {
  const tags = [saved, ...(Array.isArray(preferred) ? preferred : [])];
  for (const tag of tags) {
    const code = matchLocale(tag);
    if (code) return code;
  }
  return 'en';
}

// ---------------------------------------------------------------------------
// Loading.

// A bundle is a flat object of key -> text; anything else is ignored whole.
function bundleFrom(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return new Map();
  const entries = Object.entries(value);
  if (!entries.every(([, v]) => typeof v === 'string')) return new Map();
  return new Map(entries);
}

// Makes code current with the given translations (an object of key ->
// text). loadLocale uses it after fetching; tests use it directly.
export function useLocale(code, translations) {
  currentCode = LOCALE_CODES.includes(code) ? code : 'en';
  currentBundle = bundleFrom(translations ?? {});
}

async function fetchBundle(code) {
  try {
    const response = await fetch(new URL(`../locales/${code}.json`, import.meta.url));
    if (!response.ok) return {};
    return await response.json();
  } catch {
    return {};
  }
}

// Loads the locale code, makes it current and applies it to the document.
export async function loadLocale(code) {
  const c = LOCALE_CODES.includes(code) ? code : 'en';
  const translations = c === 'en' || isPseudoLocale(c) ? {} : await fetchBundle(c);
  useLocale(c, translations);
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  root.lang = isPseudoLocale(c) ? 'en' : c;
  root.dir = isRtlLocale(c) ? 'rtl' : 'ltr';
  root.dataset.locale = c;
  applyTexts(document);
}

// ---------------------------------------------------------------------------
// Applying texts to marked elements. Every text lands through textContent or
// created elements, never as markup.

function isBlank(node) {
  return node.nodeType === Node.TEXT_NODE && node.data.trim() === '';
}

function setElementText(el, text) {
  const textNodes = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && !isBlank(n));
  if (textNodes.length === 0) {
    if (el.children.length === 0) el.textContent = text;
    else if (text !== '') el.append(document.createTextNode(text));
    return;
  }
  textNodes[0].data = text;
  for (const n of textNodes.slice(1)) n.remove();
}

const richSlots = new WeakMap();
const RICH_RUN = /<([A-Za-z0-9]+)>([\s\S]*?)<\/\1>/g;
const RICH_TAGS = new Set(['strong', 'kbd', 'b', 'em']);

// Fills el from a message with <strong>, <kbd>, <b>, <em> and numbered slots
// <0>...</0> that take over the element's original children.
export function setRichText(el, message) {
  let slots = richSlots.get(el);
  if (!slots) {
    slots = [...el.children];
    richSlots.set(el, slots);
  }
  const runs = [];
  let last = 0;
  for (const m of message.matchAll(RICH_RUN)) {
    if (m.index > last) runs.push(document.createTextNode(message.slice(last, m.index)));
    const [, tag, inner] = m;
    if (/^\d+$/.test(tag)) {
      const slot = slots[Number(tag)];
      if (slot) {
        slot.textContent = inner;
        runs.push(slot);
      } else {
        runs.push(document.createTextNode(inner));
      }
    } else {
      const name = tag.toLowerCase();
      const e = document.createElement(RICH_TAGS.has(name) ? name : 'span');
      e.textContent = inner;
      runs.push(e);
    }
    last = m.index + m[0].length;
  }
  if (last < message.length) runs.push(document.createTextNode(message.slice(last)));
  el.replaceChildren(...runs);
}

// Fills every element under root that names a catalog key.
export function applyTexts(root = document) {
  const all = (sel) => {
    const found = [...root.querySelectorAll(sel)];
    if (root.matches?.(sel)) found.unshift(root);
    return found;
  };
  for (const el of all('[data-i18n]')) setElementText(el, translate(el.dataset.i18n));
  for (const el of all('[data-i18n-rich]')) setRichText(el, translate(el.dataset.i18nRich));
  for (const el of all('[data-i18n-attr]')) {
    for (const pair of el.dataset.i18nAttr.split(';')) {
      const colon = pair.indexOf(':');
      if (colon < 0) continue;
      const name = pair.slice(0, colon).trim();
      const key = pair.slice(colon + 1).trim();
      if (name && key) el.setAttribute(name, translate(key));
    }
  }
}

// ---------------------------------------------------------------------------
// Numbers, sizes and dates.

function pseudoOutput(text) {
  return isPseudoLocale(currentCode) ? pseudoLocalize(text) : text;
}

export function formatNumber(value, options) {
  return pseudoOutput(numberText(value, currentCode, options));
}

// A stream's bit rate from kbit/s: "0.3 Mbit/s" reads as nothing to a user,
// so rates below 1 Mbit/s are shown in whole kbit/s.
export function formatRate(kbps) {
  const k = Math.max(0, Number(kbps) || 0);
  if (k < 999.5) return translate('camera.kbps', { n: formatNumber(Math.round(k)) });
  return translate('camera.mbps', { n: formatNumber(Math.round(k / 100) / 10) });
}

const SIZE_KEYS = ['size.byte', 'size.kilobyte', 'size.megabyte', 'size.gigabyte', 'size.terabyte'];

// [value in the unit, unit index]: divided by 1000 while at least 1000.
function sizeUnit(bytes) {
  let v = Number(bytes) || 0;
  let unit = 0;
  while (v >= 1000 && unit < SIZE_KEYS.length - 1) {
    v /= 1000;
    unit++;
  }
  return [v, unit];
}

function fixed(value, decimals) {
  return numberText(value, currentCode, { minimumFractionDigits: decimals, maximumFractionDigits: decimals });
}

// 999 B, 1.0 KB, 12 KB, 1.5 MB: one decimal below 10 of a unit above bytes.
export function formatSize(bytes) {
  const [v, unit] = sizeUnit(bytes);
  return translate(SIZE_KEYS[unit], { n: fixed(v, unit > 0 && v < 10 ? 1 : 0) });
}

// The same units with at most maxDecimals decimals and no trailing zeros.
export function formatSizeCompact(bytes, maxDecimals) {
  const [v, unit] = sizeUnit(bytes);
  const n = numberText(v, currentCode, {
    minimumFractionDigits: 0,
    maximumFractionDigits: unit > 0 ? Math.max(0, maxDecimals) : 0,
  });
  return translate(SIZE_KEYS[unit], { n });
}

// "3.2 of 10 MB": done in the total's unit, total as formatSize.
export function formatSizeOf(done, total) {
  const [, unit] = sizeUnit(total);
  const d = (Number(done) || 0) / 1000 ** unit;
  return translate('size.of', { done: fixed(d, unit > 0 && d < 10 ? 1 : 0), total: formatSize(total) });
}

// Whole percent of a 0 to 100 value.
export function formatPercent(value) {
  return formatNumber(value / 100, { style: 'percent', maximumFractionDigits: 0 });
}

// A minute or hour count in the narrow unit style ("5m", "5 min.").
export function formatUnit(value, unit) {
  // The short style: the narrow one reads "2m" in Japanese and other languages.
  return formatNumber(value, { style: 'unit', unit, unitDisplay: 'short', maximumFractionDigits: 0 });
}

// Seconds in the long style, rounded and never negative.
export function formatSeconds(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  return formatNumber(s, { style: 'unit', unit: 'second', unitDisplay: 'long' });
}

export function formatDate(ms, style = 'medium') {
  const f = intl(Intl.DateTimeFormat, formattingLocale(), { dateStyle: style });
  return pseudoOutput(f.format(new Date(ms)));
}

// A date or time in the chosen language, with Intl.DateTimeFormat's options.
export function formatDateParts(ms, options) {
  const f = intl(Intl.DateTimeFormat, formattingLocale(), options);
  return pseudoOutput(f.format(new Date(ms)));
}

export function formatList(words) {
  const f = intl(Intl.ListFormat, formattingLocale(), { type: 'unit', style: 'short' });
  return pseudoOutput(f.format(words.map(String)));
}

// "1080p" for the usual 16:9 sizes in either orientation, else "w × h".
export function resolutionLabel(width, height) {
  const short = Math.min(width, height);
  const long = Math.max(width, height);
  if ([720, 1080, 1440, 2160].includes(short) && Math.abs(long / short - 16 / 9) <= 0.02) return `${short}p`;
  return `${width} × ${height}`;
}
