// The message catalog that the pages share with the program: the English
// texts (with translator notes that are never shown) and the locale list.
// Both are read straight from the catalog files, so the front end and the
// program cannot drift apart.
import english from '../locales/en.json' with { type: 'json' };
import manifest from '../locales/manifest.json' with { type: 'json' };

// key -> {message, description, maxLength?}
export const ENGLISH = english;

// {code, name (the language's own name), nsis, rtl} in the shipped order.
export const LOCALES = Object.freeze(
  manifest.locales.map(({ code, name, nsis, rtl }) =>
    Object.freeze({ code, name, nsis, rtl: rtl === true })),
);

export const PSEUDO_LOCALE = 'qps-ploc';
export const PSEUDO_LOCALE_MIRRORED = 'qps-plocm';
export const PSEUDO_LOCALES = Object.freeze([PSEUDO_LOCALE, PSEUDO_LOCALE_MIRRORED]);
