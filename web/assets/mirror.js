// The mirror window of one phone screen (mirror.html?stream=<stream id>):
// the video player on the page's canvas, the live line and the tool bar.
import { channel, invoke, listen } from './bridge.js';
import { errorText, showToast } from './dom.js';
import {
  VideoPlayer,
  formatRate,
  loadLocale,
  parseMediaFrame,
  pickLocale,
  replaceIcons,
  resolutionLabel,
  setIcon,
  translate,
} from './media.js';

export const streamId = new URLSearchParams(location.search).get('stream') ?? '';

const TOOLBAR_FADE_MS = 2500;
const LINE_EVERY_MS = 500;

const page = { paused: false, ended: false, recording: false, kbps: 0, lastLine: 0, onTop: false, full: false };
let player = null;

const $ = (id) => document.getElementById(id);

function pageState() {
  if (page.ended) return 'ended';
  if (page.paused) return 'paused';
  return player?.shown ? 'live' : 'starting';
}

function liveText() {
  const s = player.stats;
  let text = translate('camera.liveLine', { state: translate('camera.live'), size: resolutionLabel(s.width, s.height) });
  if (s.fps) text += ' · ' + translate('camera.fps', { n: s.fps });
  if (page.kbps) text += ' · ' + formatRate(page.kbps);
  return text;
}

function render() {
  const state = pageState();
  const canvas = $('screen');
  const overlay = $('overlay');
  overlay.hidden = state === 'live';
  const status = { ended: 'mirror.ended', paused: 'mirror.paused' }[state] ?? 'mirror.waiting';
  $('overlay-text').textContent = translate(status);
  // The spinner means "coming": an ended or paused picture is not.
  overlay.querySelector('.vk-ring').hidden = state !== 'starting';
  canvas.hidden = state === 'starting' || state === 'ended';
  canvas.classList.toggle('dim', state === 'paused');
  const line = {
    ended: () => translate('mirror.state.ended'),
    paused: () => translate('mirror.state.paused'),
    live: liveText,
    starting: () => translate('mirror.state.connecting'),
  }[state]();
  $('live-line').textContent = line;
  document.documentElement.dataset.state = state;
  page.lastLine = performance.now();
}

function setRecording(on) {
  page.recording = on;
  const button = $('tool-record');
  button.setAttribute('aria-pressed', String(on));
  setIcon(button.querySelector('[data-icon]'), on ? 'record_stop' : 'record');
}

function onStreamEvent(s) {
  if (!s || (streamId && s.stream_id !== streamId)) return;
  switch (s.state) {
    case 'config':
      if (s.track === 0 && player) player.look = { rotation: Number(s.rotation) || 0, mirror: false };
      break;
    case 'paused':
      page.paused = true;
      break;
    case 'resumed':
    case 'started':
      page.paused = false;
      page.ended = false;
      break;
    case 'stats':
      page.kbps = Number(s.kbps) || 0;
      break;
    case 'ended':
      page.ended = true;
      setRecording(false);
      break;
    case 'recording':
      if (s.done) {
        setRecording(false);
        if (!s.error) showToast(translate('mirror.saved', { path: s.path }));
      }
      break;
    default:
      return;
  }
  render();
}

async function toggle(button, key, icons, stateKey) {
  const on = button.getAttribute('aria-pressed') !== 'true';
  try {
    await invoke('mirror_window_set', { [key]: on });
  } catch {
    return; // the button stays as it was
  }
  page[stateKey] = on;
  button.setAttribute('aria-pressed', String(on));
  setIcon(button.querySelector('[data-icon]'), on ? icons[1] : icons[0]);
}

const toggleFull = () => toggle($('tool-full'), 'fullscreen', ['full_screen_maximize', 'full_screen_minimize'], 'full');

async function screenshot() {
  try {
    if (!player?.shown) throw translate('mirror.noPicture');
    const blob = await new Promise((resolve) => $('screen').toBlob(resolve, 'image/png'));
    if (!blob) throw translate('mirror.noPicture');
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
    showToast(translate('mirror.copied'));
  } catch (e) {
    showToast(translate('mirror.copyFailed', { error: errorText(e) }));
  }
}

async function record() {
  const on = !page.recording;
  try {
    const path = await invoke('stream_record', { streamId, on });
    setRecording(on);
    if (on && path) showToast(translate('mirror.recording', { path }));
  } catch (e) {
    showToast(errorText(e));
  }
}

async function stop() {
  try {
    await invoke('stream_stop', { streamId });
  } catch {
    // The window closes all the same; the phone ends a stream it hears no more of.
  } finally {
    await invoke('mirror_window_set', { close: true }).catch(() => {});
  }
}

function installToolbar() {
  const bar = $('toolbar');
  let timer = 0;
  const reduced = matchMedia('(prefers-reduced-motion: reduce)').matches;
  const wake = () => {
    bar.classList.remove('faded');
    clearTimeout(timer);
    if (!reduced) timer = setTimeout(() => bar.matches(':focus-within') || bar.classList.add('faded'), TOOLBAR_FADE_MS);
  };
  document.addEventListener('pointermove', wake);
  wake();
  $('tool-record').addEventListener('click', record);
  $('tool-screenshot').addEventListener('click', screenshot);
  $('tool-on-top').addEventListener('click', () => toggle($('tool-on-top'), 'onTop', ['pin', 'pin_off'], 'onTop'));
  $('tool-full').addEventListener('click', toggleFull);
  $('tool-stop').addEventListener('click', stop);
  $('screen').addEventListener('dblclick', toggleFull);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'F11') {
      e.preventDefault();
      toggleFull();
    } else if (e.key === 'Escape' && page.full) {
      toggleFull();
    }
  });
}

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

  player = new VideoPlayer($('screen'), () => invoke('stream_keyframe', { streamId }).catch(() => {}));
  player.onFirstFrame = render;
  player.onFrame = () => {
    if (performance.now() - page.lastLine >= LINE_EVERY_MS) render();
  };
  const media = channel((message) => {
    const f = parseMediaFrame(message);
    if (!f || f.track !== 0) return;
    if (f.config) player.setConfig(f.data);
    else player.video(f.data, f.key, f.ptsUs);
  });
  await listen('velkrin://event', ({ payload }) => {
    if (payload?.ev === 'stream') onStreamEvent(payload.stream);
  }).catch(() => {});
  await invoke('stream_subscribe', { want: streamId || 'mirror', onMedia: media }).catch(() => {});
  installToolbar();
  render();
  document.documentElement.dataset.ready = '1';
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
