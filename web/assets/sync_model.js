// The pure part of the clipboard-history and notes views: search, filters,
// groups, relative times and what a note's list row shows. No DOM here.

export const FILTERS = ['all', 'text', 'links', 'images', 'pinned'];

const KIND_OF_FILTER = { text: 'text', links: 'link', images: 'image' };

const lower = (s) => String(s ?? '').toLocaleLowerCase();

// --- Clipboard history ----------------------------------------------------------

export function clipMatches(item, query) {
  const q = lower(query.trim());
  if (!q) return true;
  return [item.text, item.title, item.src].some((v) => lower(v).includes(q));
}

export function passesFilter(item, filter) {
  if (filter === 'pinned') return Boolean(item.pinned);
  if (filter in KIND_OF_FILTER) return item.kind === KIND_OF_FILTER[filter];
  return true;
}

// The chip clicked: the active one other than all goes back to all.
export function nextFilter(active, clicked) {
  return clicked === active && clicked !== 'all' ? 'all' : clicked;
}

const startOfDay = (ms) => {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
};

// Pinned (whatever their date), Today, Yesterday, Earlier by the local day of
// used; empty groups left out, the list's order kept within each.
export function clipGroups(items, now = Date.now()) {
  const today = startOfDay(now);
  const d = new Date(today);
  const yesterday = new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1).getTime();
  const groups = { pinned: [], today: [], yesterday: [], earlier: [] };
  for (const item of items) {
    const used = Number(item.used ?? 0);
    if (item.pinned) groups.pinned.push(item);
    else if (used >= today) groups.today.push(item);
    else if (used >= yesterday) groups.yesterday.push(item);
    else groups.earlier.push(item);
  }
  return Object.entries(groups)
    .filter(([, list]) => list.length)
    .map(([key, list]) => ({ key, items: list }));
}

// The host of a link's address, or the text itself when it does not parse.
export function linkHost(text) {
  try {
    return new URL(text.trim()).host || text;
  } catch {
    return text;
  }
}

// Relative time as [catalog key, args], or null for "show the date".
export function relativeTime(ms, now = Date.now()) {
  const age = Math.max(0, now - Number(ms ?? 0));
  if (age < 45_000) return ['rel.justNow', {}];
  if (age < 3_600_000) return ['rel.min', { n: Math.round(age / 60_000) }];
  if (age < 86_400_000) return ['rel.h', { n: Math.round(age / 3_600_000) }];
  if (age < 7 * 86_400_000) return ['rel.d', { n: Math.round(age / 86_400_000) }];
  return null;
}

// "a, b ,, c" → ["a", "b", "c"].
export function splitList(text) {
  return String(text ?? '')
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
}

// --- Notes --------------------------------------------------------------------

const LINE_PREFIXES = ['- [ ] ', '- [x] ', '- [X] ', '- ', '* ', '> ', '### ', '## ', '# '];

// A body line as the list shows it: trimmed, without its first Markdown
// prefix, fences emptied, no asterisks or back-quotes.
export function plainLine(line) {
  let s = line.trim();
  if (s.startsWith('```')) return '';
  const p = LINE_PREFIXES.find((x) => s.startsWith(x));
  if (p) s = s.slice(p.length);
  return s.replace(/[*`]/g, '');
}

const plainLines = (body) => String(body ?? '').split('\n').map(plainLine).filter((l) => l.trim() !== '');

// The trimmed title, else the first non-empty plain line ('' when none).
export function displayTitle(note) {
  const title = String(note.title ?? '').trim();
  if (title) return title;
  return plainLines(note.body)[0] ?? '';
}

// Up to three plain lines joined by " · ", the first left out when it serves as the title.
export function notePreview(note) {
  const lines = plainLines(note.body);
  const rest = String(note.title ?? '').trim() ? lines : lines.slice(1);
  return rest.slice(0, 3).join(' · ');
}

export function checklistCount(body) {
  let done = 0;
  let total = 0;
  for (const raw of String(body ?? '').split('\n')) {
    const line = raw.trim();
    if (line.startsWith('- [ ] ')) total++;
    else if (line.startsWith('- [x] ') || line.startsWith('- [X] ')) {
      total++;
      done++;
    }
  }
  return { done, total };
}

export function noteMatches(note, query) {
  const q = lower(query.trim());
  if (!q) return true;
  return [note.title, note.body, ...(note.tags ?? [])].some((v) => lower(v).includes(q));
}

// Two head lists are equal when they have the same length and each head of
// one is, element by element, a head of the other.
export function sameHeads(a, b) {
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  const same = (x, y) => Array.isArray(x) && Array.isArray(y) && x.length === y.length && x.every((v, i) => v === y[i]);
  return a.every((h) => b.some((k) => same(h, k)));
}

// The settings card's answer: the three switches, the program list and the
// days replaced in the current settings.
export function editedSettings(current, form) {
  const days = Number.parseInt(form.days, 10);
  return {
    ...current,
    record_pc_copies: Boolean(form.record),
    ignore_private: Boolean(form.ignorePrivate),
    history_hotkey: Boolean(form.hotkey),
    exclude_apps: splitList(form.apps),
    max_days: Number.isNaN(days) ? 30 : days,
  };
}

// --- Saving the open note -----------------------------------------------------

export const SAVE_DELAY_MS = 600;

// The open note's saves: every input restarts a 600 ms timer; when it fires
// (or flush is called) a changed title is set on its own and a changed body
// is appended to one promise chain, so each note_save_body carries the
// heads the previous one answered.
export class NoteSaver {
  constructor({ invoke, onError = () => {}, timers = globalThis }) {
    this.invoke = invoke;
    this.onError = onError;
    this.timers = timers;
    this.id = null;
    this.heads = [];
    this.savedBody = '';
    this.savedTitle = '';
    this.inFlight = 0;
    this.chain = Promise.resolve();
    this.timer = 0;
    this.read = () => null; // gives {title, body} of the editor, or null
    // The heads each note's next save starts from: a save still queued for
    // a note that was left carries that note's heads, not the open one's.
    this.headsOf = new Map();
  }

  open(note) {
    this.flush();
    this.id = note?.id ?? null;
    this.take(note);
  }

  // The note's stored state becomes what was last saved.
  take(note) {
    this.heads = note?.heads ?? [];
    if (note?.id) this.headsOf.set(note.id, this.heads);
    this.savedBody = note?.body ?? '';
    this.savedTitle = note?.title ?? '';
  }

  input() {
    this.timers.clearTimeout(this.timer);
    this.timer = this.timers.setTimeout(() => this.flush(), SAVE_DELAY_MS);
  }

  // Sends what differs from the saved values now.
  flush() {
    this.timers.clearTimeout(this.timer);
    this.timer = 0;
    const now = this.id ? this.read() : null;
    if (!now) return;
    const id = this.id;
    if (now.title !== this.savedTitle) {
      this.savedTitle = now.title;
      this.invoke('note_set', { id, field: 'title', value: now.title }).catch(() => {});
    }
    if (now.body !== this.savedBody) this.saveBody(now.body);
  }

  // A body saved through the chain (edits and checklist clicks alike).
  saveBody(body) {
    const id = this.id;
    this.savedBody = body;
    this.inFlight++;
    this.chain = this.chain.then(async () => {
      try {
        const base = this.headsOf.get(id) ?? [];
        const heads = await this.invoke('note_save_body', { id, body, heads: base });
        if (Array.isArray(heads)) {
          this.headsOf.set(id, heads);
          if (this.id === id) this.heads = heads;
        }
      } catch (e) {
        this.onError(e);
      } finally {
        this.inFlight--;
      }
    });
    return this.chain;
  }

  // Forces a save and waits until every save has reached the program.
  async drain() {
    this.flush();
    await this.chain;
  }
}
