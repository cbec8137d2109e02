// Keyboard navigation of menus, list boxes, navigation items and chip or
// radio groups, plus the menu bookkeeping that goes with it (aria-expanded,
// focus into an opened menu and back to its opener).
//
// Markup contract: a menu is an element with role "menu" and an id, shown and
// hidden through its hidden attribute; its opener is the button with
// aria-haspopup "menu" and aria-controls naming it. Navigation items carry
// the class "nav-item"; chip groups the class "chips".

const MENU_ITEMS = '[role="menuitem"], [role="menuitemcheckbox"], [role="menuitemradio"], .swatch';
const NAV_ITEMS = '.nav-item';
const GROUPS = '[role="radiogroup"], .chips';
const GROUP_ITEMS = '[role="radio"], .chip';

let lastFocus = null;

// Visible, not hidden and not disabled.
export function counts(el) {
  if (!el || el.closest('[hidden]') || el.disabled || el.getAttribute('aria-disabled') === 'true') return false;
  return el.checkVisibility ? el.checkVisibility() : el.getClientRects().length > 0;
}

export function menuOpener(menu) {
  return menu.id ? document.querySelector(`[aria-controls="${CSS.escape(menu.id)}"]`) : null;
}

export function menuOf(opener) {
  const id = opener?.getAttribute('aria-controls');
  const menu = id ? document.getElementById(id) : null;
  return menu && menu.getAttribute('role') === 'menu' ? menu : null;
}

function isMenuOpener(el) {
  const popup = el?.getAttribute?.('aria-haspopup');
  return (popup === 'menu' || popup === 'true') && menuOf(el) !== null;
}

export function openMenu(menu) {
  menu.hidden = false;
}

export function closeMenu(menu) {
  menu.hidden = true;
}

export function openMenus() {
  return [...document.querySelectorAll('[role="menu"]')].filter((m) => !m.hidden);
}

export function closeAllMenus() {
  for (const m of openMenus()) closeMenu(m);
}

export function toggleMenu(opener) {
  const menu = menuOf(opener);
  if (!menu) return;
  if (menu.hidden) openMenu(menu);
  else closeMenu(menu);
}

function focusable(list) {
  return list.filter(counts);
}

// Moves the focus within items: Next/Prev cyclic, Home/End to the ends.
function moveFocus(items, current, step) {
  const list = focusable(items);
  if (list.length === 0) return false;
  const i = list.indexOf(current);
  let j;
  if (step === 'first') j = 0;
  else if (step === 'last') j = list.length - 1;
  else if (i < 0) j = 0;
  else j = (i + (step === 'next' ? 1 : -1) + list.length) % list.length;
  list[j].focus();
  return true;
}

const VERTICAL = { ArrowDown: 'next', ArrowUp: 'prev', Home: 'first', End: 'last' };

function horizontal(key, rtl) {
  if (key === 'Home') return 'first';
  if (key === 'End') return 'last';
  if (key === 'ArrowRight') return rtl ? 'prev' : 'next';
  if (key === 'ArrowLeft') return rtl ? 'next' : 'prev';
  return null;
}

// Controls that use these keys themselves.
function isEditing(el) {
  if (el.isContentEditable) return true;
  if (el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return true;
  if (el instanceof HTMLInputElement) {
    return !['button', 'checkbox', 'submit', 'reset', 'image', 'color', 'file'].includes(el.type);
  }
  return false;
}

function onKeyDown(e) {
  if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return;
  const key = e.key;

  const menu = target.closest('[role="menu"]');
  if (menu && !menu.hidden) {
    if (key === 'Escape') {
      closeMenu(menu);
      menuOpener(menu)?.focus();
      e.preventDefault();
    } else if (key === 'Tab') {
      closeMenu(menu); // the Tab itself moves the focus on from the opener
    } else if (VERTICAL[key]) {
      if (moveFocus([...menu.querySelectorAll(MENU_ITEMS)], target, VERTICAL[key])) e.preventDefault();
    }
    return;
  }

  if (key === 'Escape') {
    const open = openMenus();
    if (open.length) {
      for (const m of open) closeMenu(m);
      e.preventDefault();
    }
    return;
  }

  if (key === 'ArrowDown' && isMenuOpener(target)) {
    const m = menuOf(target);
    if (m.hidden) {
      openMenu(m);
      e.preventDefault();
      return;
    }
  }

  if (isEditing(target)) return;

  const option = target.closest('[role="option"]');
  const listbox = option?.closest('[role="listbox"]');
  if (listbox && VERTICAL[key]) {
    if (moveFocus([...listbox.querySelectorAll('[role="option"]')], option, VERTICAL[key])) e.preventDefault();
    return;
  }

  const nav = target.closest(NAV_ITEMS);
  if (nav && VERTICAL[key]) {
    if (moveFocus([...document.querySelectorAll(NAV_ITEMS)], nav, VERTICAL[key])) e.preventDefault();
    return;
  }

  const group = target.closest(GROUPS);
  if (group) {
    const rtl = getComputedStyle(group).direction === 'rtl';
    const step = horizontal(key, rtl);
    const item = target.closest(GROUP_ITEMS);
    if (step && item && moveFocus([...group.querySelectorAll(GROUP_ITEMS)], item, step)) e.preventDefault();
  }
}

// One tab stop per list box: its selected option, else its first.
export function fixListboxTabStops(root = document) {
  for (const box of root.querySelectorAll('[role="listbox"]')) {
    const options = [...box.querySelectorAll('[role="option"]')];
    const stop = options.find((o) => o.getAttribute('aria-selected') === 'true') ?? options[0];
    for (const o of options) {
      const want = o === stop ? '0' : '-1';
      if (o.getAttribute('tabindex') !== want) o.setAttribute('tabindex', want);
    }
  }
}

function menuShown(menu) {
  const opener = menuOpener(menu);
  if (!opener) return;
  opener.setAttribute('aria-expanded', 'true');
  if (document.activeElement === opener) {
    focusable([...menu.querySelectorAll(MENU_ITEMS)])[0]?.focus();
  }
}

function menuHidden(menu) {
  const opener = menuOpener(menu);
  if (!opener) return;
  opener.setAttribute('aria-expanded', 'false');
  const active = document.activeElement;
  // Hiding a focused element drops the focus on the body; the last focused
  // element tells where it was.
  const wasInside = menu.contains(active) || ((!active || active === document.body) && menu.contains(lastFocus));
  if (wasInside) opener.focus();
}

function onMutations(records) {
  let listboxes = false;
  for (const r of records) {
    if (r.type === 'attributes' && r.attributeName === 'hidden' && r.target.getAttribute?.('role') === 'menu') {
      if (r.target.hidden) menuHidden(r.target);
      else menuShown(r.target);
    } else {
      listboxes = true;
    }
  }
  if (listboxes) fixListboxTabStops();
}

let installed = false;

// Installs the capturing key handler and the menu and list-box upkeep.
export function installKeyboard() {
  if (installed) return;
  installed = true;
  document.addEventListener('keydown', onKeyDown, true);
  document.addEventListener('focusin', (e) => {
    lastFocus = e.target;
  });
  new MutationObserver(onMutations).observe(document.body, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ['hidden', 'aria-selected'],
  });
  for (const m of document.querySelectorAll('[role="menu"]')) {
    menuOpener(m)?.setAttribute('aria-expanded', m.hidden ? 'false' : 'true');
  }
  fixListboxTabStops();
}
