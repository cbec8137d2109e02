// Clipboard-history and notes views: the synced data lives in the program;
// these views list it, edit it and send changes, and reload everything when
// the program reports a change.
import { invoke } from './bridge.js';
import { errorText, escapeHtml, patchHtml, showToast, toastError } from './dom.js';
import { formatDate, setRichText, translate } from './i18n.js';
import { icon } from './icons.js';
import { currentPhone } from './main.js';
import * as md from './markdown.js';
import { showView } from './nav.js';
import { asList, onHostTag, whenChanged } from './state.js';
import {
  FILTERS,
  NoteSaver,
  checklistCount,
  clipGroups,
  clipMatches,
  displayTitle,
  editedSettings,
  linkHost,
  nextFilter,
  noteMatches,
  notePreview,
  passesFilter,
  relativeTime,
  sameHeads,
  splitList,
} from './sync_model.js';

const $ = (id) => document.getElementById(id);

const view = {
  notes: [],
  clips: [],
  settings: null,
  status: 'off',
  filter: 'all',
  clipQuery: '',
  noteQuery: '',
  openId: null,
  preview: false,
};

const saver = new NoteSaver({ invoke, onError: toastError });

const FILTER_KEY = {
  all: 'clipFilter.all',
  text: 'clipFilter.text',
  links: 'clipFilter.links',
  images: 'clipFilter.images',
  pinned: 'clipFilter.pinned',
};
const GROUP_KEY = {
  pinned: 'clipFilter.pinned',
  today: 'clipGroup.today',
  yesterday: 'clipGroup.yesterday',
  earlier: 'clipGroup.earlier',
};
const COLORS = ['none', 'blue', 'green', 'red', 'purple'];
const TOOLS = [
  ['bold', 'notes.tool.bold', 'B'],
  ['italic', 'notes.tool.italic', 'I'],
  ['heading', 'notes.tool.heading', 'H'],
  ['list', 'notes.tool.list', '•'],
  // Drawn, not written: "1." as text would not be the button's name.
  ['numbered', 'notes.tool.numbered', null],
  ['check', 'notes.tool.check', '☑'],
  ['code', 'notes.tool.code', '<>'],
  ['link', 'notes.tool.link', null],
];

function ago(ms) {
  const rel = relativeTime(ms);
  return rel ? translate(rel[0], rel[1]) : formatDate(Number(ms ?? 0));
}

// --- Sync lines --------------------------------------------------------------

function syncLineHtml() {
  const phone = currentPhone();
  if (!phone) return `<span class="dot off"></span>${escapeHtml(translate('sync.pairToSync'))}`;
  const key = view.status === 'live' ? 'sync.live' : view.status === 'syncing' ? 'sync.syncing' : 'sync.later';
  const status = /^[a-z]+$/.test(view.status) ? view.status : 'off';
  return `<span class="dot ${status}"></span>${escapeHtml(translate(key, { phone: phone.name ?? '' }))}`;
}

function renderLines() {
  const html = syncLineHtml();
  for (const id of ['clip-sync-line', 'note-sync-line']) {
    const el = $(id);
    if (el) patchHtml(el, html);
  }
}

// --- Loading -------------------------------------------------------------------

async function reload() {
  try {
    const [notes, clips] = await Promise.all([invoke('sync_notes'), invoke('sync_clips')]);
    view.notes = asList(notes);
    view.clips = asList(clips);
  } catch {
    view.notes = [];
    view.clips = [];
  }
  renderClips();
  renderNoteList();
  refreshOpenNote();
  renderLines();
}

// --- Clipboard view ------------------------------------------------------------

function clipMain(item) {
  if (item.kind === 'link') {
    return `<div class="row-title">${escapeHtml(linkHost(item.text))}</div><div class="row-sub">${escapeHtml(item.text)}</div>`;
  }
  const text =
    item.kind === 'image'
      ? Number(item.w)
        ? translate('clips.imageSize', { w: item.w, h: item.h })
        : translate('clips.image')
      : String(item.text ?? '').trim();
  return `<div class="row-title">${escapeHtml(text)}</div>`;
}

function clipSource(item) {
  if (item.from === 'pc' && item.via === 'copy') return translate('clip.copiedHere');
  if (item.from === 'pc') return translate('clip.fromPc');
  return translate('row.from', { phone: item.src || translate('device.iphone') });
}

function clipRowHtml(item) {
  const id = escapeHtml(item.id);
  const thumb =
    item.kind === 'image' && item.thumb
      ? `<img class="clip-thumb" alt="" src="data:image/jpeg;base64,${escapeHtml(item.thumb)}">`
      : icon(item.kind === 'link' ? 'link' : item.kind === 'image' ? 'image' : 'text_description');
  const formatted = item.html ? `<span class="tag">${escapeHtml(translate('clips.formatted'))}</span>` : '';
  const pin = item.pinned ? icon('pin') : '';
  const button = (action, key, extra = '') =>
    `<button type="button" class="button subtle" data-clip-action="${action}" data-id="${id}"${extra}>${escapeHtml(translate(key))}</button>`;
  const buttons = [
    button('copy', 'action.copy'),
    item.html ? button('plain', 'clips.copyPlain') : '',
    item.kind !== 'image' ? button('send', 'clips.send') : '',
    button('pin', item.pinned ? 'clips.unpin' : 'clips.pin', ` aria-pressed="${item.pinned ? 'true' : 'false'}"`),
    button('delete', 'clips.delete'),
  ].join('');
  return (
    `<li class="row clip-row" data-clip="${id}" title="${escapeHtml(translate('clips.clickToCopy'))}">` +
    `${thumb}<div class="row-text">${clipMain(item)}<div class="row-sub">${escapeHtml(clipSource(item))} · ` +
    `${escapeHtml(ago(item.used))}${formatted}</div></div>${pin}<div class="row-actions">${buttons}</div></li>`
  );
}

function renderClips() {
  const list = $('clip-list');
  const chips = $('clip-chips');
  if (!list || !chips) return;
  const matches = view.clips.filter((c) => clipMatches(c, view.clipQuery));
  chips.hidden = view.clips.length === 0;
  patchHtml(
    chips,
    FILTERS.map((f) => {
      const n = matches.filter((c) => passesFilter(c, f)).length;
      return `<button type="button" class="chip" data-filter="${f}" aria-pressed="${view.filter === f}">${escapeHtml(translate(FILTER_KEY[f]))} ${n}</button>`;
    }).join(''),
  );
  if (view.clips.length === 0) {
    patchHtml(
      list,
      `<div class="card empty-card"><h2 class="vk-windows-subtitle">${escapeHtml(translate('clips.emptyTitle'))}</h2><p class="vk-windows-body" id="clip-empty-body"></p></div>`,
    );
    const body = $('clip-empty-body');
    if (body) setRichText(body, translate('clips.emptyBody'));
    return;
  }
  const shown = matches.filter((c) => passesFilter(c, view.filter));
  if (shown.length === 0) {
    patchHtml(list, `<p class="row empty">${escapeHtml(translate('clips.noMatch'))}</p>`);
    return;
  }
  patchHtml(
    list,
    clipGroups(shown)
      .map(
        (g) =>
          `<h2 class="vk-windows-body-strong group-head">${escapeHtml(translate(GROUP_KEY[g.key]))}</h2><ul class="rows card">${g.items.map(clipRowHtml).join('')}</ul>`,
      )
      .join(''),
  );
}

async function clipAction(action, id) {
  const item = view.clips.find((c) => c.id === id);
  try {
    if (action === 'copy' || action === 'plain') {
      await invoke('clip_copy', { id, formatted: action === 'copy' });
      showToast(translate('toast.copied'));
    } else if (action === 'send') {
      await invoke('clip_send', { id });
      showToast(translate('clips.sent'));
    } else if (action === 'pin') {
      await invoke('clip_pin', { id, pinned: !item?.pinned });
    } else if (action === 'delete') {
      await invoke('clip_delete', { id });
    }
  } catch (e) {
    toastError(e);
  }
  await reload();
}

async function clearHistory() {
  if (!window.confirm(translate('clips.clearConfirm'))) return;
  try {
    await invoke('clip_clear');
  } catch {
    // The reload shows what is stored.
  }
  await reload();
}

function openSettingsCard() {
  const card = $('clip-settings');
  if (!card) return;
  const smooth = !window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  card.scrollIntoView({ behavior: smooth ? 'smooth' : 'auto' });
  setTimeout(() => card.querySelector('input, select')?.focus(), 0);
}

// --- History settings ----------------------------------------------------------

function fillSettings() {
  const s = view.settings;
  const controls = ['clip-record', 'clip-private', 'clip-hotkey', 'clip-apps', 'clip-days'].map($);
  for (const c of controls) if (c) c.disabled = !s;
  if (!s) return;
  $('clip-record').checked = Boolean(s.record_pc_copies);
  $('clip-private').checked = Boolean(s.ignore_private);
  $('clip-hotkey').checked = Boolean(s.history_hotkey);
  // An answer to an earlier change must not undo what is being typed here.
  if (document.activeElement !== $('clip-apps')) $('clip-apps').value = asList(s.exclude_apps).join(', ');
  $('clip-days').value = String(s.max_days ?? 30);
}

async function saveSettings() {
  if (!view.settings) return;
  const next = editedSettings(view.settings, {
    record: $('clip-record').checked,
    ignorePrivate: $('clip-private').checked,
    hotkey: $('clip-hotkey').checked,
    apps: $('clip-apps').value,
    days: $('clip-days').value,
  });
  try {
    view.settings = await invoke('set_sync_settings', { settings: next });
  } catch (e) {
    toastError(e);
  }
  fillSettings();
}

// --- Notes list -----------------------------------------------------------------

function openNote() {
  return view.notes.find((n) => n.id === view.openId) ?? null;
}

function noteRowHtml(note) {
  const selected = note.id === view.openId;
  const title = displayTitle(note);
  const dot = note.color && note.color !== 'none' ? `<span class="note-dot color-${escapeHtml(note.color)}"></span>` : '';
  const titleHtml = title
    ? `<span class="row-title">${escapeHtml(title)}</span>`
    : `<span class="row-title muted">${escapeHtml(translate('notes.untitled'))}</span>`;
  const { done, total } = checklistCount(note.body);
  const tags = [];
  if (total) tags.push(`<span class="tag${done === total ? ' complete' : ''}">${done}/${total}</span>`);
  for (const t of asList(note.tags).slice(0, 2)) tags.push(`<span class="tag">${escapeHtml(t)}</span>`);
  const conflicts = asList(note.conflicts).length;
  if (conflicts) tags.push(`<span class="tag warning">${escapeHtml(translate('notes.versions', { n: conflicts + 1 }))}</span>`);
  return (
    `<div class="row note-row" role="option" data-note="${escapeHtml(note.id)}" aria-selected="${selected}" tabindex="${selected ? 0 : -1}">` +
    `<div class="row-text"><div class="note-head">${dot}${titleHtml}${note.pinned ? icon('pin') : ''}</div>` +
    `<div class="row-sub note-preview">${escapeHtml(notePreview(note))}</div>` +
    `<div class="row-sub">${escapeHtml(ago(note.edited))}${tags.join('')}</div></div></div>`
  );
}

function renderNoteList() {
  const list = $('notes-list');
  const split = $('notes-split');
  if (!list || !split) return;
  split.classList.toggle('no-notes', view.notes.length === 0);
  if (view.notes.length === 0) {
    list.removeAttribute('role');
    patchHtml(list, '');
    renderEditor();
    return;
  }
  if (!view.openId) {
    selectNote(view.notes[0].id);
    return;
  }
  const matches = view.notes.filter((n) => noteMatches(n, view.noteQuery));
  if (matches.length === 0) {
    list.removeAttribute('role');
    patchHtml(list, `<p class="row empty">${escapeHtml(translate('notes.noMatch'))}</p>`);
    return;
  }
  list.setAttribute('role', 'listbox');
  list.setAttribute('aria-label', translate('nav.notes'));
  const pinned = matches.filter((n) => n.pinned);
  const others = matches.filter((n) => !n.pinned);
  let html = '';
  if (pinned.length) {
    html += `<h2 class="group-head" role="presentation">${escapeHtml(translate('clipFilter.pinned'))}</h2>`;
    html += pinned.map(noteRowHtml).join('');
    html += `<h2 class="group-head" role="presentation">${escapeHtml(translate('notes.groupNotes'))}</h2>`;
  }
  html += others.map(noteRowHtml).join('');
  patchHtml(list, html);
}

function selectNote(id) {
  saver.flush();
  view.openId = id;
  const note = openNote();
  saver.open(note);
  renderNoteList();
  renderEditor();
}

// --- Editor ------------------------------------------------------------------------

function editorHtml(note) {
  if (!note) {
    return (
      `<div class="empty-card"><h2 class="vk-windows-subtitle">${escapeHtml(translate(view.notes.length ? 'notes.pick' : 'notes.none'))}</h2>` +
      `<p class="vk-windows-body">${escapeHtml(translate('notes.emptyBody'))}</p>` +
      `<button type="button" class="button accent" data-note-action="new">${escapeHtml(translate('notes.newNote'))}</button></div>`
    );
  }
  const tools = TOOLS.map(
    ([name, key, glyph]) =>
      `<button type="button" class="button subtle tool" data-tool="${name}" title="${escapeHtml(translate(key))}" aria-label="${escapeHtml(translate(key))}">${glyph ? `<span aria-hidden="true">${escapeHtml(glyph)}</span>` : icon(name === 'numbered' ? 'numbered_list' : 'link')}</button>`,
  ).join('');
  const swatches = COLORS.map(
    (c) =>
      `<button type="button" class="swatch color-${c}" data-color="${c}" aria-pressed="${(note.color || 'none') === c}" title="${escapeHtml(translate(`color.${c}`))}" aria-label="${escapeHtml(translate(`color.${c}`))}"></button>`,
  ).join('');
  const item = (action, key) =>
    `<button type="button" role="menuitem" data-note-action="${action}">${escapeHtml(translate(key))}</button>`;
  const conflicts = asList(note.conflicts);
  const conflictBox = conflicts.length
    ? `<div class="status-box warning" role="status"><strong>${escapeHtml(translate('notes.conflictTitle'))}</strong>` +
      `<p>${escapeHtml(translate('notes.conflictBody'))}</p>` +
      `<details><summary>${escapeHtml(translate('notes.showOther'))}</summary><pre class="other-version">${escapeHtml(conflicts[0])}</pre></details>` +
      `<div class="row-actions">` +
      `<button type="button" class="button" data-note-action="use-other">${escapeHtml(translate('notes.useOther'))}</button>` +
      `<button type="button" class="button" data-note-action="keep-both">${escapeHtml(translate('notes.keepBoth'))}</button>` +
      `<button type="button" class="button accent" data-note-action="keep-this">${escapeHtml(translate('notes.keepThis'))}</button></div></div>`
    : '';
  const dot = note.color && note.color !== 'none' ? `<span class="note-dot color-${escapeHtml(note.color)}"></span>` : '';
  const tags = asList(note.tags).map((t) => `<span class="tag">${escapeHtml(t)}</span>`).join('');
  const body = view.preview
    ? `<div class="note-preview-body" id="note-preview">${md.renderMarkdown(saver.savedBody)}</div>`
    : `<textarea class="field note-body" id="note-body" placeholder="${escapeHtml(translate('notes.bodyPlaceholder'))}"></textarea>`;
  return (
    `<div class="note-toolbar" role="toolbar" aria-label="${escapeHtml(translate('notes.formatting'))}">${tools}` +
    `<button type="button" class="button subtle" data-note-action="preview" aria-pressed="${view.preview}">${escapeHtml(translate('notes.preview'))}</button>` +
    `<button type="button" class="button subtle" data-note-action="pin" aria-pressed="${Boolean(note.pinned)}" aria-label="${escapeHtml(translate(note.pinned ? 'clips.unpin' : 'clips.pin'))}">${icon(note.pinned ? 'pin_off' : 'pin')}</button>` +
    `<div class="menu-anchor"><button type="button" class="button subtle" aria-haspopup="menu" aria-controls="note-menu" aria-expanded="false">${escapeHtml(translate('action.more'))}</button>` +
    `<div class="menu" id="note-menu" role="menu" hidden><div class="swatches">${swatches}</div>` +
    item('tags', 'notes.editTags') +
    item('copy', 'notes.copyText') +
    item('save-file', 'notes.saveFile') +
    item('send-file', 'notes.sendFile') +
    item('delete', 'clips.delete') +
    `</div></div></div>${conflictBox}` +
    `<input type="text" class="field note-title" id="note-title" placeholder="${escapeHtml(translate('notes.titlePlaceholder'))}">` +
    `<div class="row-sub note-edited">${dot}${escapeHtml(translate('notes.editedLine', { ago: ago(note.edited) }))}${tags}</div>` +
    body
  );
}

// Fills the editor; the text fields get their values as properties, never through markup.
function renderEditor() {
  const editor = $('note-editor');
  if (!editor) return;
  const note = openNote();
  // A focused field keeps its focus and selection across the re-render.
  const active = document.activeElement;
  const kept = active && (active.id === 'note-title' || active.id === 'note-body') && editor.contains(active)
    ? { id: active.id, start: active.selectionStart, end: active.selectionEnd }
    : null;
  editor.innerHTML = editorHtml(note);
  if (!note) return;
  $('note-title').value = saver.savedTitle;
  const area = $('note-body');
  if (area) area.value = saver.savedBody;
  const field = kept && $(kept.id);
  if (field) {
    field.focus();
    field.setSelectionRange(kept.start, kept.end);
  }
}

function editorText() {
  const title = $('note-title');
  const body = $('note-body');
  if (!title) return null;
  return { title: title.value, body: body ? body.value : saver.savedBody };
}
saver.read = editorText;

// After a reload, unless a body save is on its way.
function refreshOpenNote() {
  if (saver.inFlight > 0) return;
  const note = openNote();
  if (!note) {
    renderEditor();
    return;
  }
  const now = editorText();
  const titleDirty = now && now.title !== saver.savedTitle;
  const bodyDirty = now && now.body !== saver.savedBody;
  if (!titleDirty && !bodyDirty) {
    saver.take(note);
    renderEditor();
  } else if (titleDirty && !bodyDirty && !sameHeads(note.heads, saver.heads)) {
    saver.heads = note.heads;
    saver.headsOf.set(note.id, note.heads);
    saver.savedBody = note.body;
    const area = $('note-body');
    if (area) area.value = note.body;
  }
}

// --- Editing -----------------------------------------------------------------------

// Applies an operation's result so that undo still works, then restarts the save timer.
function applyEdit(area, result) {
  if (!result) return false;
  area.focus();
  area.select();
  if (!document.execCommand('insertText', false, result.text)) area.value = result.text;
  if (area.value !== result.text) area.value = result.text;
  area.setSelectionRange(result.start, result.end);
  saver.input();
  return true;
}

function runTool(name) {
  const area = $('note-body');
  if (!area || view.preview) return;
  const { value, selectionStart: s, selectionEnd: e } = area;
  const ops = {
    bold: () => md.bold(value, s, e),
    italic: () => md.italic(value, s, e),
    code: () => md.code(value, s, e),
    link: () => md.link(value, s, e),
  };
  applyEdit(area, ops[name] ? ops[name]() : md.linePrefix(value, s, e, name));
}

function onEditorKey(e) {
  const area = e.target;
  if (area.id !== 'note-body' || view.preview) return;
  const ctrl = e.ctrlKey || e.metaKey;
  if (ctrl && !e.shiftKey && !e.altKey && (e.key === 'b' || e.key === 'i')) {
    e.preventDefault();
    runTool(e.key === 'b' ? 'bold' : 'italic');
  } else if (e.key === 'Enter' && !e.shiftKey && !ctrl) {
    const result = md.enterInList(area.value, area.selectionStart, area.selectionEnd);
    if (result) {
      e.preventDefault();
      applyEdit(area, result);
    }
  }
}

async function saveThenReload(body) {
  saver.savedBody = body;
  const note = openNote();
  if (note) note.body = body;
  renderEditor();
  await saver.saveBody(body);
}

async function toggleCheck(lineIndex) {
  const body = md.toggleChecklistLine(saver.savedBody, lineIndex);
  if (body !== null) await saveThenReload(body);
}

// --- Note actions -------------------------------------------------------------------

async function newNote() {
  try {
    await saver.drain();
    const id = await invoke('note_new');
    await reload();
    showView('notes');
    view.preview = false;
    selectNote(id);
    $('note-title')?.focus();
  } catch (e) {
    toastError(e);
  }
}

async function noteAction(action) {
  if (action === 'new') return newNote();
  const note = openNote();
  if (!note) return undefined;
  const id = note.id;
  if (action === 'preview') {
    saver.flush();
    const now = editorText();
    view.preview = !view.preview;
    if (now) note.body = now.body;
    renderEditor();
    return undefined;
  }
  await saver.drain();
  try {
    if (action === 'pin') {
      await invoke('note_set', { id, field: 'pinned', value: !note.pinned });
    } else if (action === 'tags') {
      const answer = window.prompt(translate('notes.tagsPrompt'), asList(note.tags).join(', '));
      if (answer === null) return undefined;
      await invoke('note_set', { id, field: 'tags', value: splitList(answer).slice(0, 8) });
    } else if (action === 'copy') {
      await invoke('note_copy', { id });
      showToast(translate('toast.copied'));
    } else if (action === 'save-file') {
      if (await invoke('note_save_file', { id })) showToast(translate('notes.saved'));
    } else if (action === 'send-file') {
      await invoke('note_send_file', { id });
      showToast(translate('notes.sending'));
    } else if (action === 'delete') {
      if (!window.confirm(translate('notes.deleteConfirm'))) return undefined;
      await invoke('note_delete', { id });
      view.openId = null;
      saver.open(null);
    } else if (action === 'use-other' || action === 'keep-this') {
      const keep = action === 'use-other' ? asList(note.conflicts)[0] : note.body;
      await invoke('note_resolve', { id, keep });
      await reloadAndTake();
      return undefined;
    } else if (action === 'keep-both') {
      await invoke('note_keep_both', { id });
      await reloadAndTake();
      return undefined;
    }
  } catch (e) {
    toastError(e);
  }
  await reload();
  return undefined;
}

async function reloadAndTake() {
  await reload();
  const note = openNote();
  if (note) {
    saver.take(note);
    renderEditor();
  }
}

async function setColor(color) {
  const note = openNote();
  if (!note) return;
  await saver.drain();
  try {
    await invoke('note_set', { id: note.id, field: 'color', value: color });
  } catch {
    // The reload shows the stored colour.
  }
  await reload();
}

// Note links leave the program through the system's handler, never inside this window.
function onPreviewLink(a) {
  const href = a.getAttribute('href') ?? '';
  if (!/^(https?:\/\/|mailto:)/i.test(href)) return;
  invoke('open_note_link', { url: href }).catch(toastError);
}

// --- Handlers ----------------------------------------------------------------------

function onClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return;
  const chip = target.closest('#clip-chips [data-filter]');
  if (chip) {
    view.filter = nextFilter(view.filter, chip.dataset.filter);
    renderClips();
    return;
  }
  const action = target.closest('[data-clip-action]');
  if (action) {
    clipAction(action.dataset.clipAction, action.dataset.id);
    return;
  }
  const row = target.closest('[data-clip]');
  if (row) {
    clipAction('copy', row.dataset.clip);
    return;
  }
  if (target.closest('#clip-clear')) return void clearHistory();
  if (target.closest('#clip-settings-open')) return void openSettingsCard();
  if (target.closest('#note-new')) return void newNote();
  const noteRow = target.closest('[data-note]');
  if (noteRow) return void selectNote(noteRow.dataset.note);
  const tool = target.closest('[data-tool]');
  if (tool) return void runTool(tool.dataset.tool);
  const swatch = target.closest('[data-color]');
  if (swatch) return void setColor(swatch.dataset.color);
  const noteButton = target.closest('[data-note-action]');
  if (noteButton) return void noteAction(noteButton.dataset.noteAction);
  const link = target.closest('#note-preview a[href]');
  if (link) {
    e.preventDefault();
    return void onPreviewLink(link);
  }
  const check = target.closest('#note-preview [data-line]');
  if (check) toggleCheck(Number(check.dataset.line));
  return undefined;
}

function onInput(e) {
  const id = e.target?.id;
  if (id === 'clip-search') {
    view.clipQuery = e.target.value;
    renderClips();
  } else if (id === 'note-search') {
    view.noteQuery = e.target.value;
    renderNoteList();
  } else if (id === 'note-title' || id === 'note-body') {
    saver.input();
  }
}

function onChange(e) {
  if (['clip-record', 'clip-private', 'clip-hotkey', 'clip-apps', 'clip-days'].includes(e.target?.id)) saveSettings();
}

function onKey(e) {
  const ctrl = e.ctrlKey || e.metaKey;
  if (ctrl && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'n') {
    e.preventDefault();
    newNote();
    return;
  }
  if (ctrl && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'f') {
    const field = document.querySelector('#view-clipboard:not([hidden]) #clip-search, #view-notes:not([hidden]) #note-search');
    if (field) {
      e.preventDefault();
      field.focus();
      field.select();
    }
    return;
  }
  onEditorKey(e);
}

export async function startSync() {
  document.addEventListener('click', onClick);
  document.addEventListener('input', onInput);
  document.addEventListener('change', onChange);
  document.addEventListener('keydown', onKey);
  window.addEventListener('pagehide', () => saver.flush());
  const hotkey = $('clip-hotkey-label');
  if (hotkey) setRichText(hotkey, translate('clipboard.hotkey'));
  onHostTag('sync', (ev) => {
    if (ev.status === 'changed') {
      reload();
    } else if (ev.status === 'not_saved') {
      // The store has failed to write several times in a row; the phone line keeps its state.
      showToast(translate('fail.didntSave'));
    } else if (typeof ev.status === 'string') {
      view.status = ev.status;
      renderLines();
    }
  });
  whenChanged('peers', renderLines);
  await reload();
  try {
    view.settings = await invoke('sync_settings');
  } catch (e) {
    view.settings = null;
    console.warn('sync settings:', errorText(e));
  }
  try {
    if (await invoke('sync_live')) view.status = 'live';
  } catch {
    // Stays "off" until the program says otherwise.
  }
  setInterval(renderLines, 3000);
  fillSettings();
  renderLines();
}

// The history hot key: the clipboard view, its search focused on the next tick.
export function showClipHistory() {
  showView('clipboard');
  setTimeout(() => $('clip-search')?.focus(), 0);
}

