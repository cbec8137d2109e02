// A main window with something in every view, for the accessibility sweep:
// the stand-in program's answers and the steps that open each view.
export const ANN = {
  device_id: 'PHONE1abcdef',
  name: 'Ann’s iPhone',
  connected: true,
  link: 'wifi',
  revoked: false,
  paired_at_ms: Date.UTC(2024, 0, 2),
  last_seen_ms: Date.UTC(2024, 0, 15),
  clipboard_read: true,
  security_words: ['yarn', 'sixfold', 'quartz', 'ember'],
};

const OFFER = {
  pin: '123456',
  qr: 'velkrin://pair?p=abc',
  hosts: ['192.168.1.5'],
  port: 41771,
  expires_in_s: 125,
  qr_svg: '<svg xmlns="http://www.w3.org/2000/svg" width="220" height="220" viewBox="0 0 1 1"><rect width="1" height="1" fill="#000"/></svg>',
};

const ROW = { subtitle: '', message: '', date: '2024-01-15T09:00:00', hidden: false };

export const COMMANDS = {
  peers: [ANN],
  open_pairing: OFFER,
  remote_state: { permissions: {}, active: [], supported: true },
  sync_live: true,
  sync_settings: { record_pc_copies: true, ignore_private: true, history_hotkey: true, exclude_apps: [], max_days: 30 },
  sync_clips: [
    { id: 'c1', kind: 'text', pinned: true, text: 'Meeting at 10', src: 'Ann’s iPhone', used: Date.UTC(2024, 0, 15, 8) },
    { id: 'c2', kind: 'link', pinned: false, text: 'https://example.com/a', from: 'pc', via: 'copy', used: Date.UTC(2024, 0, 14) },
  ],
  sync_notes: [
    {
      id: 'n1',
      title: 'A rather long note title that goes on and on past the width of the editor toolbar',
      body: '- [ ] milk\n- [x] eggs',
      tags: ['home'],
      pinned: false,
      color: 'blue',
      edited: Date.UTC(2024, 0, 15, 8),
      conflicts: [],
      heads: [],
    },
    { id: 'n2', title: 'Second', body: 'text', tags: [], pinned: true, color: 'none', edited: Date.UTC(2024, 0, 10), conflicts: [], heads: [] },
  ],
  notifications: {
    status: 'connected',
    device: 'Ann’s iPhone',
    settings: { enabled: true, toasts: true, hide_previews: false, muted_apps: [] },
    groups: [
      {
        app_id: 'com.apple.MobileSMS',
        app_name: 'Messages',
        muted: false,
        rows: [{ ...ROW, uid: 1, title: 'Bob', message: 'at eight', negative: 'Clear', positive: 'Reply' }],
      },
    ],
    apps: [],
  },
  backup_state: {
    settings: { enabled: true, layout: 'year_month', naming: 'original', sidecars: false },
    folder: 'D:\\Photos\\iPhone Backup',
    free: 1_500_000_000,
    phones: [{ phone: 'Ann’s iPhone', folder: 'D:\\Photos\\iPhone Backup\\Ann', items: 3, bytes: 2000, last_ms: null, running: true, sent_this_run: 2 }],
  },
  capture_settings: { hotkey: true, original_photos: false, printing: true, destination: { mode: 'insert' } },
  captures: [],
  print_jobs: [
    { job_id: 1, peer_id: 'PHONE1abcdef', peer: 'Ann’s iPhone', name: 'Report.pdf', printer: 'HP', state: 'printing', copies: 1, pages_done: 1, pages_total: 3 },
  ],
  third_party_notices: 'libsodium\nISC License\n\nCopyright (c) 2013-2024 Frank Denis',
  open_logs: null,
  reveal: null,
};

// Received, sent and moving rows of the history.
export const RECENT = [
  { key: 'r1', dir: 'from', kind: 'file', title: 'IMG_4182.HEIC', size: 2_400_000, state: 'received', at: Date.UTC(2024, 0, 15, 8, 50), peer: 'Ann’s iPhone', path: 'C:\\Users\\me\\Downloads\\Velkrin\\IMG_4182.HEIC' },
  { key: 't2', dir: 'to', kind: 'text', title: 'See you at 8', state: 'delivered', at: Date.UTC(2024, 0, 15, 7), peer: 'Ann’s iPhone', text: 'See you at 8', mime: 'text/plain' },
  { key: 't3', dir: 'to', kind: 'file', title: 'Quarterly.pdf', size: 560, state: 'failed', reason: 'no_space', at: Date.UTC(2024, 0, 14), peer: 'Ann’s iPhone' },
];

const nav = (page, view) => page.click(`.nav-item[data-nav="${view}"]`);
const emit = (page, name, payload) => page.evaluate(([n, p]) => globalThis.__velkrinFake.emit(n, p), [name, payload]);
const emitTag = (page, payload) => emit(page, 'velkrin://event', payload);

// [name, steps that show it]: every view of the main window and its dialogs.
export const VIEWS = [
  ['home', async () => {}],
  // Before the words below: a consent never opens over unanswered words.
  ['remote-ask', async (page) => {
    await emitTag(page, { ev: 'remote_ask', peer_id: ANN.device_id });
    await page.waitForFunction(() => document.getElementById('remote-dialog').open);
  }],
  ['pair', async (page) => {
    await emit(page, 'velkrin://pair-requested', null);
    await page.waitForFunction(() => !document.getElementById('pairing-card').hidden);
  }],
  ['words', async (page) => {
    await emit(page, 'velkrin://pair-requested', null);
    await page.waitForFunction(() => !document.getElementById('pairing-card').hidden);
    await emitTag(page, { ev: 'paired', peer_id: ANN.device_id, peer: ANN.name, safety_phrase: 'yarn sixfold quartz ember' });
    await page.waitForFunction(() => !document.getElementById('words-card').hidden);
  }],
  ['history', (page) => nav(page, 'history')],
  ['clipboard', async (page) => {
    await nav(page, 'clipboard');
    await page.waitForSelector('#clip-list .clip-row');
  }],
  ['notes', async (page) => {
    await nav(page, 'notes');
    await page.waitForSelector('#notes-list .note-row');
    await page.click('#notes-list .note-row');
    await page.waitForSelector('#note-title');
  }],
  ['notifications', async (page) => {
    await nav(page, 'notifications');
    await page.waitForSelector('#notify-groups li.row');
  }],
  ['devices', (page) => nav(page, 'devices')],
  ['device', async (page) => {
    await nav(page, 'devices');
    await page.click('[data-device-open]');
    await page.waitForFunction(() => document.getElementById('device-remote-label').textContent !== '');
  }],
  ['camera', (page) => nav(page, 'camera')],
  ['backup', async (page) => {
    await nav(page, 'backup');
    await page.waitForFunction(() => document.getElementById('backup-phones').textContent !== '');
  }],
  ['settings', (page) => nav(page, 'settings')],
  ['about', async (page) => {
    await nav(page, 'settings');
    await page.click('[data-action="about"]');
    await page.waitForFunction(() => document.getElementById('about-dialog').open);
  }],
  ['about-notices', async (page) => {
    await nav(page, 'settings');
    await page.click('[data-action="about"]');
    await page.click('#about-notices');
    await page.waitForFunction(() => !document.getElementById('about-notices-pane').hidden);
  }],
];
