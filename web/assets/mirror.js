// The mirror window of one phone screen (mirror.html?stream=<stream id>).
// The players, the stream events and the tool bar arrive with the mirror
// window's own work; this starts the page in the user's language.
import { invoke } from './bridge.js';
import { loadLocale, pickLocale, replaceIcons, translate } from './media.js';

export const streamId = new URLSearchParams(location.search).get('stream') ?? '';

async function start() {
  replaceIcons(document);
  let env = null;
  try {
    env = await invoke('ui_env');
  } catch {
    // no preferences: the web view's languages decide
  }
  const own = Array.isArray(env?.languages) ? env.languages : [];
  const language = typeof env?.language === 'string' ? env.language : null;
  await loadLocale(pickLocale(own.length ? own : [...navigator.languages], language));
  document.title = translate('mirror.title');
  document.documentElement.dataset.ready = '1';
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
