// Notifications view: the phone's notifications received over Bluetooth,
// grouped by app, with search, actions, muting, the two settings and the
// onboarding until the link works. Also starts the remote-control consent
// dialog and banner.
import { invoke, listen } from './bridge.js';
import { escapeHtml, patchHtml } from './dom.js';
import { formatDate, formatDateParts, formatUnit, translate } from './i18n.js';
import { icon } from './icons.js';
import { startRemote } from './remote.js';
import { markUnavailable } from './switches.js';

const DEFAULTS = Object.freeze({
  status: 'unsupported',
  device: null,
  settings: { enabled: true, toasts: true, hide_previews: false, muted_apps: [] },
  groups: [],
  apps: [],
});

let view = structuredClone(DEFAULTS);
// Until the first read the settings are only defaults: a switch sent then
// would overwrite the saved muted apps with an empty list.
let settingsKnown = false;
let pcName = null;
let query = '';

const STATUS_TEXT = {
  unsupported: 'notify.status.unsupported',
  bluetooth_off: 'notify.status.bluetoothOff',
  no_iphone: 'notify.status.noIphone',
  searching: 'notify.status.searching',
  needs_permission: 'notify.status.needsPermission',
  connected: 'notifications.connectedOverBluetooth',
};

const $ = (id) => document.getElementById(id);

// An ANCS date "YYYYMMDDTHHMMSS", read as local time; null when unreadable.
export function parseAncsDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})$/.exec(text || '');
  if (!m) return null;
  const d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function rowTime(text, now = new Date()) {
  const d = parseAncsDate(text);
  if (!d) return '';
  const age = now.getTime() - d.getTime();
  if (age < 60_000) return translate('time.now');
  if (age < 3_600_000) return formatUnit(Math.floor(age / 60_000), 'minute');
  const sameDay = (a, b) =>
    a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (sameDay(d, now)) return formatDateParts(d.getTime(), { hour: 'numeric', minute: '2-digit' });
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(d, yesterday)) return translate('time.yesterday');
  return formatDateParts(d.getTime(), { month: 'short', day: 'numeric' });
}

// The groups with the rows the query matches; groups left empty are dropped.
export function matchingGroups(groups, q) {
  const needle = q.trim().toLowerCase();
  if (!needle) return groups;
  const out = [];
  for (const g of groups) {
    const rows = g.rows.filter((r) => {
      const parts = [g.app_name];
      if (!r.hidden) parts.push(r.title, r.subtitle, r.message);
      return parts.join('\n').toLowerCase().includes(needle);
    });
    if (rows.length) out.push({ ...g, rows });
  }
  return out;
}

function rowHtml(g, r) {
  const title = r.hidden ? translate('notify.hiddenPreview') : r.title || g.app_name;
  const body = r.hidden ? '' : [r.subtitle, r.message].filter(Boolean).join(' · ');
  const label = body
    ? translate('notify.rowLabelBody', { app: g.app_name, title, body })
    : translate('notify.rowLabel', { app: g.app_name, title });
  let actions = '';
  if (r.positive) {
    actions += `<button type="button" class="button" data-uid="${r.uid}" data-positive="1">${escapeHtml(r.positive)}</button>`;
  }
  if (r.negative) {
    const aria = translate('notify.actionLabel', { action: r.negative, title });
    actions += `<button type="button" class="button icon-button" data-uid="${r.uid}" data-positive="0" aria-label="${escapeHtml(aria)}" title="${escapeHtml(r.negative)}">${icon('dismiss')}</button>`;
  }
  return `<li class="row" aria-label="${escapeHtml(label)}" data-uid="${r.uid}">
    <div class="row-text"><div class="vk-windows-body-strong">${escapeHtml(title)}</div>${
      body ? `<div class="vk-windows-caption">${escapeHtml(body)}</div>` : ''
    }</div><div class="vk-windows-caption row-time">${escapeHtml(rowTime(r.date))}</div>${actions}</li>`;
}

function groupHtml(g) {
  const name = g.app_name.trim();
  const tile = name ? [...name][0].toUpperCase() : '?';
  const count = g.muted ? translate('notify.muted', { n: g.rows.length }) : String(g.rows.length);
  const muteLabel = translate(g.muted ? 'notify.unmute' : 'notify.mute', { app: g.app_name });
  const tip = translate(g.muted ? 'notify.mutedTooltip' : 'notify.muteTooltip');
  return `<section class="card notify-group" aria-label="${escapeHtml(
    translate('notify.groupLabel', { app: g.app_name, n: g.rows.length }),
  )}"><div class="card-head"><span class="letter-tile" aria-hidden="true">${escapeHtml(tile)}</span>
    <span class="vk-windows-body-strong">${escapeHtml(g.app_name)}</span>
    <span class="vk-windows-caption">${escapeHtml(count)}</span>
    <button type="button" class="button icon-button" data-mute="${escapeHtml(g.app_id)}" data-muted="${g.muted ? 1 : 0}"
      aria-pressed="${g.muted}" aria-label="${escapeHtml(muteLabel)}" title="${escapeHtml(tip)}">${icon(
        g.muted ? 'alert_off' : 'alert',
      )}</button></div><ul class="rows">${g.rows.map((r) => rowHtml(g, r)).join('')}</ul></section>`;
}

function onboardingHtml(status) {
  const step = status === 'connected' ? 3 : status === 'needs_permission' || status === 'searching' ? 2 : 1;
  const pc = pcName || translate('notify.thisPc');
  const steps = [
    // Without Bluetooth LE there are no Bluetooth settings to open.
    [
      'notify.ob.step1',
      translate('notify.ob.step1.body'),
      status === 'unsupported'
        ? ''
        : `<button type="button" class="button" data-ob="bluetooth">${escapeHtml(translate('notify.ob.openBluetooth'))}</button>`,
    ],
    ['notify.ob.step2', translate('notify.ob.step2.body', { pc }), ''],
    ['notify.ob.step3', translate('notify.ob.step3.body'), ''],
  ];
  const items = steps
    .map(([key, body, extra], i) => {
      const n = i + 1;
      const state = n < step ? 'done' : n === step ? 'current' : 'next';
      const mark = n < step ? icon('checkmark_circle') : String(n);
      return `<li class="ob-step ${state}"${n === step ? ' aria-current="step"' : ''}><span class="ob-mark">${mark}</span>
        <div><div class="vk-windows-body-strong">${escapeHtml(translate(key))}</div>
        <div class="vk-windows-caption">${escapeHtml(body)}</div>${extra}</div></li>`;
    })
    .join('');
  const dot = status === 'connected' ? 'ok' : status === 'searching' || status === 'needs_permission' ? 'waiting' : 'off';
  const trouble = [1, 2, 3, 4, 5].map((n) => `<li>${escapeHtml(translate(`notify.trouble.${n}`))}</li>`).join('');
  return `<h2 class="vk-windows-subtitle">${escapeHtml(translate('notify.ob.title'))}</h2>
    <p class="vk-windows-body">${escapeHtml(translate('notify.ob.body'))}</p><ol class="ob-steps">${items}</ol>
    <div class="status-line"><span class="dot ${dot}"></span><span>${escapeHtml(
      translate(STATUS_TEXT[status] || STATUS_TEXT.unsupported),
    )}</span><button type="button" class="button" data-ob="retry">${escapeHtml(translate('action.tryAgain'))}</button></div>
    <details><summary>${escapeHtml(translate('notify.trouble.title'))}</summary><ul>${trouble}</ul></details>`;
}

export function renderNotify() {
  const connected = view.status === 'connected';
  const line = $('notify-line');
  if (!line) return;
  line.hidden = !connected;
  if (connected) {
    const status = translate('notifications.connectedOverBluetooth');
    line.textContent = view.device ? translate('notify.connectedTo', { status, device: view.device }) : status;
  }
  const onboarding = $('notify-onboarding');
  onboarding.hidden = connected;
  if (!connected) patchHtml(onboarding, onboardingHtml(view.status));

  const groups = matchingGroups(view.groups, query);
  patchHtml($('notify-groups'), groups.map(groupHtml).join(''));
  const total = view.groups.reduce((n, g) => n + g.rows.length, 0);
  const shown = groups.reduce((n, g) => n + g.rows.length, 0);
  const searching = query.trim() !== '';

  const empty = $('notify-empty');
  empty.hidden = !(connected && groups.length === 0);
  $('notify-empty-title').textContent = searching
    ? translate('notify.noMatch', { query: query.trim() })
    : translate('notifications.noNotifications');
  $('notify-empty-body').textContent = translate(searching ? 'notify.noMatch.body' : 'notify.empty.body');

  let results = '';
  if (searching) {
    results = shown
      ? translate('notify.matches', { n: shown, query: query.trim() })
      : translate('notify.noMatch', { query: query.trim() });
  } else if (total) {
    results = translate('notify.count', { n: total });
  }
  $('notify-results').textContent = results;

  $('notify-clear').disabled = !view.groups.some((g) => g.rows.some((r) => r.negative));
  $('notify-search-row').hidden = !connected && view.groups.length === 0;
  $('notify-toasts').checked = !!view.settings.toasts;
  $('notify-hide').checked = !!view.settings.hide_previews;
  // Without Bluetooth LE no notification can arrive: the switches say so.
  // Only once the program said so: before its first answer nothing is known.
  const why = settingsKnown && view.status === 'unsupported' ? translate(STATUS_TEXT.unsupported) : null;
  markUnavailable($('notify-toasts'), why);
  markUnavailable($('notify-hide'), why);

  const badge = $('notify-badge');
  if (badge) {
    badge.hidden = total === 0;
    badge.textContent = String(total);
  }
}

function setSetting(key, value) {
  if (!settingsKnown) {
    renderNotify();  // the switch goes back until the saved settings are known
    return;
  }
  view.settings = { ...view.settings, [key]: value };
  renderNotify();
  invoke('set_notify_settings', { settings: view.settings }).catch(() => {});
}

function wire() {
  $('notify-toasts')?.addEventListener('change', (e) => setSetting('toasts', e.target.checked));
  $('notify-hide')?.addEventListener('change', (e) => setSetting('hide_previews', e.target.checked));
  const search = $('notify-search');
  search?.addEventListener('input', () => {
    query = search.value;
    renderNotify();
  });
  search?.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    search.value = '';
    query = '';
    renderNotify();
  });
  $('notify-clear')?.addEventListener('click', () => invoke('clear_notifications').catch(() => {}));
  $('view-notifications')?.addEventListener('click', (e) => {
    const button = e.target.closest('button');
    if (!button) return;
    if (button.dataset.uid !== undefined && button.dataset.positive !== undefined) {
      invoke('notification_action', { uid: Number(button.dataset.uid), positive: button.dataset.positive === '1' }).catch(
        () => {},
      );
    } else if (button.dataset.mute !== undefined) {
      invoke('mute_app', { appId: button.dataset.mute, muted: button.dataset.muted !== '1' }).catch(() => {});
    } else if (button.dataset.ob === 'bluetooth') {
      invoke('open_bluetooth_settings').catch(() => {});
    } else if (button.dataset.ob === 'retry') {
      invoke('retry_notifications').catch(() => {});
    }
  });
}

function accept(payload) {
  if (!payload || typeof payload !== 'object') return;
  view = { ...structuredClone(DEFAULTS), ...payload };
  settingsKnown = true;
  renderNotify();
}

export async function startNotify() {
  wire();
  renderNotify();
  try {
    await listen('velkrin://notifications', ({ payload }) => accept(payload));
  } catch {
    // the view still reads the state once
  }
  try {
    pcName = (await invoke('server_info'))?.name ?? null;
  } catch {
    // "this PC" stands in
  }
  try {
    accept(await invoke('notifications'));
  } catch {
    // the defaults stand
  }
  await startRemote();
}
