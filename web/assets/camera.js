// Camera view: the phone's camera stream previewed on the view's canvas, its
// microphone played while asked, and the camera, virtual-camera, audio and
// mirroring switches. The state comes from camera_state and every
// set_camera_prefs and vcam_install answer; the stream from the stream tag
// and the media channel.
import { channel, invoke } from './bridge.js';
import { showToast, toastError } from './dom.js';
import { formatRate, resolutionLabel, translate } from './i18n.js';
import { AudioPlayer, VideoPlayer, parseMediaFrame } from './player.js';
import { onHostTag } from './state.js';

export let cameraState = null;
// {id, paused (null or the reason), codec, kbps}, or null.
export let currentStream = null;
let video = null;
let audio = null;
let outputs = [];

const $ = (id) => document.getElementById(id);

const PAUSE_TEXT = { background: 'camera.pausedBackground', interrupted: 'camera.pausedOther', call: 'camera.pausedOther' };

// The virtual-camera line and the tone of its text.
export function vcamLine(state) {
  if (!state.vcam_supported) return { key: 'camera.win10', tone: 'muted' };
  if (!state.vcam_bundled && !state.vcam_installed) return { key: 'camera.notBundled', tone: 'warn' };
  if (state.vcam_installed) {
    if (state.vcam_error) return { key: 'camera.startFailed', args: { error: state.vcam_error }, tone: 'warn' };
    if (state.vcam_running) return { key: 'camera.running', tone: 'ok' };
    return { key: 'camera.off', tone: 'muted' };
  }
  return { key: 'camera.needsSetup', tone: 'muted', setup: true };
}

// The stage: idle, paused, live or starting, with its text.
export function stageOf(stream, prefs, shown) {
  if (!stream) return { stage: 'idle', key: prefs?.camera ? 'camera.idle' : 'camera.turnOnFirst' };
  if (stream.paused !== null) return { stage: 'paused', key: PAUSE_TEXT[stream.paused] ?? 'camera.pausedPhone' };
  if (shown) return { stage: 'live', key: null };
  return { stage: 'starting', key: 'camera.starting' };
}

function renderStage() {
  const { stage, key } = stageOf(currentStream, cameraState?.prefs, video?.shown > 0);
  $('camera-stage').dataset.stage = stage;
  $('camera-stage-text').textContent = key ? translate(key) : '';
  const canvas = $('camera-canvas');
  canvas.hidden = stage !== 'live' && stage !== 'paused';
  canvas.classList.toggle('dim', stage === 'paused');
  $('camera-stop').hidden = !currentStream;
  renderLiveLine();
}

function renderLiveLine() {
  const line = $('camera-live');
  const shown = !!currentStream && video?.shown > 0;
  line.hidden = !shown;
  if (!shown) return;
  const paused = currentStream.paused !== null;
  const s = video.stats;
  let text = translate('camera.liveLine', {
    state: translate(paused ? 'camera.paused' : 'camera.live'),
    size: resolutionLabel(s.width, s.height),
  });
  if (s.fps) text += ' · ' + translate('camera.fps', { n: s.fps });
  if (currentStream.kbps) text += ' · ' + formatRate(currentStream.kbps);
  $('camera-live-text').textContent = text;
  $('camera-dot').classList.toggle('pulse', !paused);
}

function renderOutputs() {
  const select = $('camera-output');
  const chosen = cameraState?.prefs?.audio_output ?? '';
  select.replaceChildren(
    new Option(translate('camera.defaultSpeakers'), ''),
    ...outputs.map((o) => new Option(o.label || translate('camera.audioOutput'), o.id)),
  );
  select.value = outputs.some((o) => o.id === chosen) ? chosen : '';
}

export function renderCamera(next) {
  if (!next || typeof next !== 'object' || !next.prefs) return;
  cameraState = next;
  const p = next.prefs;
  $('camera-allow').checked = !!p.camera;
  $('camera-audio').checked = !!p.play_audio;
  $('camera-mirror').checked = !!p.mirror;
  const vcam = $('camera-vcam');
  vcam.checked = !!p.virtual_camera;
  vcam.hidden = !(next.vcam_supported && next.vcam_installed);
  vcam.disabled = !p.camera;
  const line = vcamLine(next);
  const text = $('camera-vcam-line');
  text.textContent = translate(line.key, line.args);
  text.dataset.tone = line.tone;
  $('camera-setup').hidden = !line.setup;
  $('camera-output-row').hidden = !p.play_audio;
  renderOutputs();
  renderStage();
}

async function listOutputs() {
  try {
    const devices = await navigator.mediaDevices.enumerateDevices();
    outputs = devices.filter((d) => d.kind === 'audiooutput' && d.deviceId && d.deviceId !== 'default')
      .map((d) => ({ id: d.deviceId, label: d.label }));
  } catch {
    outputs = [];
  }
}

function newVideoPlayer() {
  const player = new VideoPlayer($('camera-canvas'), () => {
    if (currentStream) invoke('stream_keyframe', { streamId: currentStream.id }).catch(() => {});
  });
  player.onFirstFrame = renderStage;
  player.onFrame = renderLiveLine;
  return player;
}

function onMedia(message) {
  const f = parseMediaFrame(message);
  if (!f || f.kind !== 'camera') return;
  if (f.track === 0) {
    if (f.config) video.setConfig(f.data);
    else video.video(f.data, f.key, f.ptsUs);
  } else if (f.track === 1 && cameraState?.prefs?.play_audio) {
    if (f.config) audio.setConfig(f.data);
    else audio.audio(f.data, f.ptsUs);
  }
}

function onStream(s) {
  if (!s || s.kind !== 'camera') return;
  switch (s.state) {
    case 'started':
      currentStream = { id: s.stream_id, paused: null, codec: '', kbps: 0 };
      break;
    case 'config':
      if (s.track === 0) {
        video.look = { rotation: Number(s.rotation) || 0, mirror: !!s.mirror };
        if (currentStream) currentStream.codec = s.codec ?? '';
      }
      break;
    case 'paused':
      if (currentStream) currentStream.paused = typeof s.reason === 'string' ? s.reason : '';
      break;
    case 'resumed':
      if (currentStream) currentStream.paused = null;
      break;
    case 'stats':
      if (currentStream) currentStream.kbps = Number(s.kbps) || 0;
      break;
    case 'ended':
      currentStream = null;
      video.close();
      video = newVideoPlayer();
      break;
    default:
      return;
  }
  renderStage();
}

async function changePrefs(patch) {
  if (!cameraState) return;
  const prefs = { ...cameraState.prefs, ...patch };
  cameraState = { ...cameraState, prefs };
  try {
    renderCamera(await invoke('set_camera_prefs', { prefs }));
  } catch {
    // the switch keeps its new position until the next render
  }
}

function wireControls() {
  $('camera-allow').addEventListener('change', (e) => changePrefs({ camera: e.target.checked }));
  $('camera-vcam').addEventListener('change', (e) => changePrefs({ virtual_camera: e.target.checked }));
  $('camera-audio').addEventListener('change', (e) => changePrefs({ play_audio: e.target.checked }));
  $('camera-mirror').addEventListener('change', (e) => changePrefs({ mirror: e.target.checked }));
  $('camera-output').addEventListener('change', (e) => {
    // The default speakers are no choice at all: none is stored.
    audio.setSink(e.target.value);
    changePrefs({ audio_output: e.target.value || null });
  });
  $('camera-setup').addEventListener('click', async () => {
    try {
      renderCamera(await invoke('vcam_install'));
      showToast(translate('camera.vcamReady'));
    } catch (e) {
      toastError(e);
    }
  });
  $('camera-stop').addEventListener('click', () => {
    if (currentStream) invoke('stream_stop', { streamId: currentStream.id }).catch(toastError);
  });
}

// Started by the main window; a failure anywhere leaves the view inert.
export async function startCamera() {
  video = newVideoPlayer();
  audio = new AudioPlayer();
  onHostTag('stream', (ev) => onStream(ev.stream));
  const streams = await invoke('stream_list');
  const first = (Array.isArray(streams) ? streams : []).find((s) => s?.kind === 'camera');
  if (first && !currentStream) currentStream = { id: first.stream_id, paused: null, codec: '', kbps: 0 };
  wireControls();
  const state = await invoke('camera_state');
  audio.setSink(state?.prefs?.audio_output ?? '');
  renderCamera(state);
}

// Once the page shows: the camera's media channel (a stream's next key frame
// starts the picture) and the speakers to choose from, which the browser may
// take a while to list.
export async function connectCamera() {
  await invoke('stream_subscribe', { want: 'camera', onMedia: channel(onMedia) });
  await listOutputs();
  renderOutputs();
}
