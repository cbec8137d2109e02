// The shared module of the main and mirror pages: the catalog and locale
// list, texts and formats, the icon table and the media players.
export { ENGLISH, LOCALES, PSEUDO_LOCALES } from './catalog.js';
export * from './i18n.js';
export { icon, hasIcon, replaceIcons, setIcon } from './icons.js';
export * from './player.js';
