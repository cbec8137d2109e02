// Media playback of a phone's screen and camera: the MediaFrame parser and
// the video and audio players. Latency beats smoothness: the video decoder is
// set for low latency and drops delta frames once more than three chunks
// wait; audio is scheduled between 20 ms and 300 ms ahead.

export const MEDIA_HEADER = 12;

// {kind, track, key, config, ptsUs, data} of one channel message, or null for
// a message shorter than its header. kind is 'mirror' or 'camera'.
export function parseMediaFrame(message) {
  const bytes = message instanceof Uint8Array ? message : new Uint8Array(message);
  if (bytes.length < MEDIA_HEADER) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return {
    kind: bytes[0] === 1 ? 'mirror' : 'camera',
    track: bytes[1],
    key: (bytes[2] & 1) !== 0,
    config: (bytes[2] & 2) !== 0,
    ptsUs: Number(view.getBigUint64(4, true)),
    data: bytes.subarray(MEDIA_HEADER),
  };
}

// The low five bits of the byte after each start code 00 00 01.
export function nalTypes(bytes) {
  const out = [];
  for (let i = 0; i + 3 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) {
      out.push(bytes[i + 3] & 0x1f);
      i += 2;
    }
  }
  return out;
}

const hex2 = (b) => b.toString(16).padStart(2, '0');

// "avc1.PPCCLL" from the first sequence parameter set of a configuration;
// null without one.
export function codecString(config) {
  for (let i = 0; i + 3 < config.length; i++) {
    if (config[i] === 0 && config[i + 1] === 0 && config[i + 2] === 1 && (config[i + 3] & 0x1f) === 7) {
      if (i + 6 >= config.length) return null;
      return `avc1.${hex2(config[i + 4])}${hex2(config[i + 5])}${hex2(config[i + 6])}`;
    }
  }
  return null;
}

const AAC_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350];

// {sampleRate, channels} of an AudioSpecificConfig.
export function audioConfig(asc) {
  let sampleRate = 48000;
  let channels = 1;
  if (asc.length >= 2) {
    const index = ((asc[0] & 7) << 1) | (asc[1] >> 7);
    if (index < AAC_RATES.length) sampleRate = AAC_RATES[index];
    channels = (asc[1] >> 3) & 15 || 1;
  }
  return { sampleRate, channels };
}

// When a buffer arriving at `now` starts: back to back with the one before
// while that keeps it 20 ms to 300 ms ahead; otherwise 60 ms from now.
export function scheduleAt(nextAt, now) {
  return nextAt < now + 0.02 || nextAt > now + 0.3 ? now + 0.06 : nextAt;
}

export class VideoPlayer {
  constructor(canvas, requestKeyframe) {
    this.canvas = canvas;
    this.requestKeyframe = requestKeyframe ?? (() => {});
    this.decoder = null;
    this.config = null;
    this.codec = null;
    this.waitingKey = true;
    this.shown = 0;
    this.windowStart = 0;
    this.windowFrames = 0;
    this.stats = { fps: 0, frames: 0, width: 0, height: 0, decodeErrors: 0 };
    this.look = { rotation: 0, mirror: false };
    this.onFirstFrame = null;
    this.onFrame = null;
  }

  setConfig(bytes) {
    this.config = new Uint8Array(bytes);
    const codec = codecString(this.config);
    if (!codec) return;
    if (codec !== this.codec || !this.decoder || this.decoder.state === 'closed') {
      this.codec = codec;
      this.open();
    }
    this.waitingKey = true;
  }

  open() {
    try {
      this.decoder?.close();
    } catch {
      // already closed
    }
    this.decoder = new VideoDecoder({
      output: (frame) => this.draw(frame),
      error: () => {
        this.stats.decodeErrors++;
        this.waitingKey = true;
        if (this.codec) this.open();
        this.requestKeyframe();
      },
    });
    this.decoder.configure({ codec: this.codec, optimizeForLatency: true, hardwareAcceleration: 'no-preference' });
  }

  video(bytes, isKey, ptsUs) {
    const d = this.decoder;
    if (!d || d.state !== 'configured' || (this.waitingKey && !isKey)) return;
    this.waitingKey = false;
    if (d.decodeQueueSize > 3 && !isKey) {
      this.waitingKey = true;
      this.requestKeyframe();
      return;
    }
    let data = bytes;
    if (isKey && this.config && !nalTypes(bytes).includes(7)) {
      data = new Uint8Array(this.config.length + bytes.length);
      data.set(this.config, 0);
      data.set(bytes, this.config.length);
    }
    try {
      d.decode(new EncodedVideoChunk({ type: isKey ? 'key' : 'delta', timestamp: ptsUs, data }));
    } catch {
      this.stats.decodeErrors++;
      this.waitingKey = true;
      this.requestKeyframe();
    }
  }

  draw(frame) {
    const w = frame.displayWidth;
    const h = frame.displayHeight;
    const turned = this.look.rotation === 90 || this.look.rotation === 270;
    const cw = turned ? h : w;
    const ch = turned ? w : h;
    if (this.canvas.width !== cw || this.canvas.height !== ch) {
      this.canvas.width = cw;
      this.canvas.height = ch;
    }
    const ctx = this.canvas.getContext('2d');
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.translate(cw / 2, ch / 2);
    if (this.look.mirror) ctx.scale(-1, 1);
    ctx.rotate((this.look.rotation * Math.PI) / 180);
    ctx.drawImage(frame, -w / 2, -h / 2, w, h);
    frame.close();
    const now = performance.now();
    if (!this.windowStart) this.windowStart = now;
    this.windowFrames++;
    if (now - this.windowStart >= 1000) {
      this.stats.fps = Math.round((this.windowFrames * 1000) / (now - this.windowStart));
      this.windowStart = now;
      this.windowFrames = 0;
    }
    this.shown++;
    this.stats.frames = this.shown;
    this.stats.width = cw;
    this.stats.height = ch;
    if (this.shown === 1) this.onFirstFrame?.();
    this.onFrame?.(this.stats);
  }

  close() {
    try {
      this.decoder?.close();
    } catch {
      // already closed
    }
    this.decoder = null;
  }
}

export class AudioPlayer {
  constructor(sinkId = '') {
    this.context = null;
    this.decoder = null;
    this.nextAt = 0;
    this.asc = null;
    this.sinkId = sinkId;
  }

  setConfig(bytes) {
    this.asc = new Uint8Array(bytes);
    const { sampleRate, channels } = audioConfig(this.asc);
    if (!this.context) {
      this.context = new AudioContext({ sampleRate, latencyHint: 'interactive' });
      this.setSink(this.sinkId);
    }
    try {
      this.decoder?.close();
    } catch {
      // already closed
    }
    this.decoder = new AudioDecoder({ output: (data) => this.play(data), error: () => {} });
    this.decoder.configure({ codec: 'mp4a.40.2', sampleRate, numberOfChannels: channels, description: this.asc });
    this.nextAt = 0;
  }

  audio(bytes, ptsUs) {
    if (this.decoder?.state !== 'configured') return;
    try {
      this.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: ptsUs, data: bytes }));
    } catch {
      // the next frame plays
    }
  }

  play(data) {
    const ctx = this.context;
    const buffer = ctx.createBuffer(data.numberOfChannels, data.numberOfFrames, data.sampleRate);
    for (let c = 0; c < data.numberOfChannels; c++) {
      const plane = new Float32Array(data.numberOfFrames);
      data.copyTo(plane, { planeIndex: c, format: 'f32-planar' });
      buffer.copyToChannel(plane, c);
    }
    data.close();
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(ctx.destination);
    const at = scheduleAt(this.nextAt, ctx.currentTime);
    source.start(at);
    this.nextAt = at + buffer.duration;
  }

  setSink(id) {
    this.sinkId = id ?? '';
    if (this.context && typeof this.context.setSinkId === 'function') {
      this.context.setSinkId(this.sinkId).catch(() => {});
    }
  }

  close() {
    try {
      this.decoder?.close();
    } catch {
      // already closed
    }
    this.decoder = null;
    this.context?.close().catch(() => {});
    this.context = null;
  }
}
