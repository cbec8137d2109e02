// The pages' one way to the program: invoke commands, listen to events and
// receive binary media over channels. Everything behind it is a transport:
//
//   transport.connect(sink)         once, before anything else; the transport
//                                   then calls sink.event(name, payload) for
//                                   each event and sink.message(channelId,
//                                   data) for each channel message, in order.
//   transport.invoke(command, args) a promise of the command's JSON result;
//                                   rejects with the program's error text.
//                                   args is plain JSON: a channel appears as
//                                   {"__channel": id}.
//   transport.subscribe(name)       optional: the page listens to name from
//                                   now on (called once per name); may
//                                   return a promise, which listen awaits.
//   transport.whenOpen()            optional: a promise that resolves once
//                                   events can reach the page (or it gave
//                                   up waiting); startUp awaits it.
//   transport.upload(file)          optional: hands a File (dropped on the
//                                   page or chosen in the browser's own
//                                   chooser) to the program, which sends it
//                                   as a dropped file; rejects with the
//                                   program's error text.
//
// A transport installed as globalThis.__velkrinTransport before the page's
// scripts run (a test's stand-in, or a shell that injects one) wins; the
// window shell's own transport is the fallback.
import { errorText } from './dom.js';
import { createShellTransport } from './shell_transport.js';

const listeners = new Map(); // event name -> Set of handlers
const subscribed = new Set(); // event names the program sends to this page
// While the page starts: the answers of the start-up's reads (command ->
// {ok} or {error}), and the events of its names held back, in order.
let startAnswers = null;
const holding = new Set();
let held = [];
const channels = new Map(); // channel id -> Channel
let nextChannelId = 1;
let transport = null;

const sink = {
  event(name, payload) {
    if (holding.has(name)) {
      held.push([name, payload]);
      return;
    }
    const set = listeners.get(name);
    if (set) deliver(set, name, payload);
  },
  message(channelId, data) {
    const ch = channels.get(channelId);
    if (!ch || !ch.onmessage) return;
    try {
      ch.onmessage(data);
    } catch (e) {
      console.error('channel handler failed:', e);
    }
  },
};

function deliver(set, name, payload) {
  for (const handler of [...set]) {
    try {
      handler({ event: name, payload });
    } catch (e) {
      console.error(`handler of ${name} failed:`, e);
    }
  }
}

function ready() {
  if (!transport) {
    transport = globalThis.__velkrinTransport ?? createShellTransport();
    transport.connect(sink);
  }
  return transport;
}

// A channel for binary messages; pass it as a command argument (onMedia).
export class Channel {
  constructor(onmessage = null) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, this);
  }
  toJSON() {
    return { __channel: this.id };
  }
}

export function channel(onmessage) {
  return new Channel(onmessage);
}

// Runs command with args; resolves with its result or rejects with an error
// text that the program has already translated.
export async function invoke(command, args = {}) {
  const t = ready();
  const plain = JSON.parse(JSON.stringify(args ?? {}));
  const early = Object.keys(plain).length === 0 ? startAnswers?.get(command) : undefined;
  if (early) {
    if (Object.hasOwn(early, 'error')) throw errorText(early.error);
    return structuredClone(early.ok);
  }
  try {
    return await t.invoke(command, plain);
  } catch (e) {
    throw errorText(e);
  }
}

// Whether this page can hand files to the program itself (upload).
export function canUpload() {
  return typeof ready().upload === 'function';
}

// Hands one file to the program to send; resolves once the program has it.
export async function upload(file) {
  const t = ready();
  if (typeof t.upload !== 'function') throw errorText('files cannot be handed over here');
  try {
    return await t.upload(file);
  } catch (e) {
    throw errorText(e);
  }
}

// Calls handler({event, payload}) for every event named name; resolves to
// the matching unlisten. The handler hears from the moment of the call: an
// event the program kept for this window comes with the subscription.
export async function listen(name, handler) {
  const t = ready();
  let set = listeners.get(name);
  if (set) {
    set.add(handler);
  } else {
    set = new Set([handler]);
    listeners.set(name, set);
    if (!subscribed.has(name)) {
      try {
        await t.subscribe?.(name);
      } catch (e) {
        listeners.delete(name);
        throw errorText(e);
      }
      subscribed.add(name);
    }
  }
  return () => unlisten(name, handler);
}

// The page's start in one call to the program (start_up): the program sends
// the events from then on and then runs the reads (commands without
// arguments), so that nothing that changes after a read goes unheard. Until
// finishStartUp, listen takes those events without asking again, invoke
// answers those reads from the one answer, and the events are held back:
// the page shows what it read first, then what changed since. When the call
// fails the page asks one by one, as without it; resolves to the error text
// then (else null).
export async function startUp(events, reads) {
  const t = ready();
  // Held from before the answer: the program may send them before it answers.
  for (const name of events) holding.add(name);
  try {
    await t.whenOpen?.();
    const answers = await t.invoke('start_up', { events, reads });
    for (const name of events) subscribed.add(name);
    startAnswers = new Map(Object.entries(answers ?? {}));
    return null;
  } catch (e) {
    finishStartUp();
    return errorText(e);
  }
}

// The page has started: reads go to the program again, and the events held
// back go to the handlers there are now, in the order they came.
export function finishStartUp() {
  startAnswers = null;
  holding.clear();
  const events = held;
  held = [];
  for (const [name, payload] of events) {
    const set = listeners.get(name);
    if (set) deliver(set, name, payload);
  }
}

export function unlisten(name, handler) {
  listeners.get(name)?.delete(handler);
}

// The event socket opens while the page's other scripts still load: the
// start-up's one call waits for it.
if (typeof document !== 'undefined') ready();
