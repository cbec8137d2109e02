// The `RecentItem` list behind the home view's Recent list and the history
// view: kept newest first, at most 50 items, and in local storage between
// runs. Progress, speed and the transfer events arrive with the home and
// history views.
import { escapeHtml, patchHtml } from './dom.js';
import { formatSize, translate } from './i18n.js';
import { icon } from './icons.js';
import { state } from './state.js';

export const RECENT_KEY = 'velkrin.recent.v1';
export const MAX_ITEMS = 50;
const TRANSIENT = ['done', 'total', 'eta', 'stalled', 'lastAt'];

// The stored list: items that were still arriving or waiting for their turn
// are gone after a restart, and a retry is only offered within one run.
export function loadItems() {
  let list;
  try {
    list = JSON.parse(localStorage.getItem(RECENT_KEY) ?? '[]');
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  return list
    .filter((it) => it !== null && typeof it === 'object' && typeof it.key === 'string')
    .filter((it) => it.state !== 'receiving' && it.state !== 'next')
    .map((it) => {
      const { retryId, ...rest } = it;
      return rest;
    })
    .slice(0, MAX_ITEMS);
}

export function storeItems(items = state.items) {
  const plain = items.slice(0, MAX_ITEMS).map((it) => {
    const copy = { ...it };
    for (const f of TRANSIENT) delete copy[f];
    return copy;
  });
  try {
    localStorage.setItem(RECENT_KEY, JSON.stringify(plain));
  } catch {
    // storage full or refused: the list still lives for this run
  }
}

function rowHtml(item) {
  const phone = item.peer || translate('device.iphone');
  let sub;
  if (item.kind === 'clipboard') sub = translate(item.dir === 'from' ? 'row.clipFrom' : 'row.clipTo');
  else sub = translate(item.dir === 'from' ? 'row.from' : 'row.to', { phone });
  if (typeof item.size === 'number') sub += ` · ${formatSize(item.size)}`;
  const kind = item.kind === 'file' ? 'document' : 'text_description';
  return (
    `<li class="row" id="row-${escapeHtml(item.key)}" data-key="${escapeHtml(item.key)}">` +
    `${icon(kind)}<div class="row-text"><div class="row-title" dir="auto">${escapeHtml(item.title)}</div>` +
    `<div class="row-sub">${escapeHtml(sub)}</div></div></li>`
  );
}

function listHtml(items) {
  if (items.length === 0) return `<li class="row empty">${escapeHtml(translate('recent.empty'))}</li>`;
  return items.map(rowHtml).join('');
}

// The home view's four most recent items and the history view's whole list.
export function renderLists() {
  const recent = document.getElementById('recent-list');
  if (recent) patchHtml(recent, listHtml(state.items.slice(0, 4)));
  const all = document.getElementById('history-list');
  if (all) patchHtml(all, listHtml(state.items));
}

// A transfer record of "velkrin://transfer" (an item sent from this PC).
// Its row arrives with the history view; until then the list is left alone.
export function onTransfer() {}
