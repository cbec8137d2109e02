// The presenter's laser dot in the transparent overlay window: it follows
// "velkrin://laser" {x, y, visible}, positions given as fractions of the
// window, gliding 0.55 of the way to the target on each frame.
import { listen } from './bridge.js';

const EASE = 0.55;
const SETTLED = 0.0005;

const dot = document.getElementById('dot');
const target = { x: 0.5, y: 0.5 };
const current = { x: 0.5, y: 0.5 };
let frame = 0;

function place() {
  dot.style.transform = `translate(${current.x * innerWidth}px, ${current.y * innerHeight}px)`;
}

function step() {
  current.x += (target.x - current.x) * EASE;
  current.y += (target.y - current.y) * EASE;
  place();
  frame = Math.abs(target.x - current.x) + Math.abs(target.y - current.y) > SETTLED ? requestAnimationFrame(step) : 0;
}

function finite(v, fallback) {
  const n = Number(v);
  return Number.isFinite(n) ? n : fallback;
}

function onLaser({ payload }) {
  const visible = payload?.visible === true;
  dot.classList.toggle('on', visible);
  if (!visible) return;
  const x = finite(payload.x, target.x);
  const y = finite(payload.y, target.y);
  if (!dot.classList.contains('was')) {
    // The first appearance lands on the point without a glide.
    current.x = x;
    current.y = y;
    dot.classList.add('was');
  }
  target.x = x;
  target.y = y;
  if (!frame) frame = requestAnimationFrame(step);
}

listen('velkrin://laser', onLaser).then(() => {
  document.documentElement.dataset.ready = '1';
});
