// Note editor operations and the Markdown preview renderer of the notes view.
// The operations are pure: each takes the body and the selection (start,
// end) and gives the new body with the selection to set, or null when it
// does not apply. The renderer escapes the body before it adds any markup.
import { escapeHtml } from './dom.js';

// --- Inline markers ---------------------------------------------------------

// Removes marker from both sides of the selection when it stands there,
// otherwise puts it on both sides; the selection follows the text.
export function toggleMarker(text, start, end, marker) {
  const n = marker.length;
  if (start >= n && text.slice(start - n, start) === marker && text.slice(end, end + n) === marker) {
    return {
      text: text.slice(0, start - n) + text.slice(start, end) + text.slice(end + n),
      start: start - n,
      end: end - n,
    };
  }
  return {
    text: text.slice(0, start) + marker + text.slice(start, end) + marker + text.slice(end),
    start: start + n,
    end: end + n,
  };
}

export const bold = (text, start, end) => toggleMarker(text, start, end, '**');
export const italic = (text, start, end) => toggleMarker(text, start, end, '*');

// A selection over several lines becomes a fenced block; a shorter one is
// code between back-quotes.
export function code(text, start, end) {
  const selected = text.slice(start, end);
  if (!selected.includes('\n')) return toggleMarker(text, start, end, '`');
  return {
    text: `${text.slice(0, start)}\`\`\`\n${selected}\n\`\`\`${text.slice(end)}`,
    start: start + 4,
    end: end + 4,
  };
}

const PLACEHOLDER = 'https://';

export function link(text, start, end) {
  const selected = text.slice(start, end);
  const out = `${text.slice(0, start)}[${selected}](${PLACEHOLDER})${text.slice(end)}`;
  if (start === end) return { text: out, start: start + 1, end: start + 1 };
  const at = start + selected.length + 3;
  return { text: out, start: at, end: at + PLACEHOLDER.length };
}

// --- Line prefixes ----------------------------------------------------------

const NUMBERED = /^\d+\. /;

// The list prefix a line starts with (heading too when asked), or ''.
function listPrefix(line, withHeading) {
  for (const p of ['- [ ] ', '- [x] ', '- ']) if (line.startsWith(p)) return p;
  const m = NUMBERED.exec(line);
  if (m) return m[0];
  if (withHeading && line.startsWith('# ')) return '# ';
  return '';
}

const TOOLS = {
  heading: { prefix: () => '# ', has: (l) => l.startsWith('# ') },
  list: { prefix: () => '- ', has: (l) => l.startsWith('- ') },
  numbered: { prefix: (i) => `${i + 1}. `, has: (l) => NUMBERED.test(l) },
  check: { prefix: () => '- [ ] ', has: (l) => l.startsWith('- [ ] ') || l.startsWith('- [x] ') },
};

// The heading, list, numbered and check tools over every line the selection
// touches: all of them have the prefix, so it goes; otherwise each gets it
// in place of the list prefix it had. The selection covers those lines.
export function linePrefix(text, start, end, tool) {
  const t = TOOLS[tool];
  const from = text.lastIndexOf('\n', start - 1) + 1;
  const last = end > start && text[end - 1] === '\n' ? end - 1 : end;
  let to = text.indexOf('\n', last);
  if (to < 0) to = text.length;
  const lines = text.slice(from, to).split('\n');
  const all = lines.every((l) => t.has(l));
  const changed = lines.map((l, i) =>
    all ? l.slice(listPrefix(l, tool === 'heading').length) : t.prefix(i) + l.slice(listPrefix(l, false).length),
  );
  const middle = changed.join('\n');
  return { text: text.slice(0, from) + middle + text.slice(to), start: from, end: from + middle.length };
}

// --- Enter in a list --------------------------------------------------------

const LIST_ITEM = /^(\s*)(- \[ \] |- \[x\] |- |\* |(\d+)\. )/;

// Enter on a list line: an empty item ends the list, any other continues it
// ("- [x] " as "- [ ] ", a number as the next). null: an ordinary Enter.
export function enterInList(text, start, end) {
  const lineStart = text.lastIndexOf('\n', start - 1) + 1;
  const before = text.slice(lineStart, start);
  const m = LIST_ITEM.exec(before);
  if (!m) return null;
  const [whole, indent, prefix, number] = m;
  if (before === whole) {
    return { text: text.slice(0, lineStart) + text.slice(end), start: lineStart, end: lineStart };
  }
  let next = prefix;
  if (prefix === '- [x] ') next = '- [ ] ';
  else if (number !== undefined) next = `${Number(number) + 1}. `;
  const insert = `\n${indent}${next}`;
  const caret = start + insert.length;
  return { text: text.slice(0, start) + insert + text.slice(end), start: caret, end: caret };
}

// --- Checklists ---------------------------------------------------------------

const CHECK_LINE = /^(\s*)- \[([ xX])\] /;

// Ticks or unticks the checklist item on line index (0-based); null when
// that line is none.
export function toggleChecklistLine(body, index) {
  const lines = body.split('\n');
  const m = CHECK_LINE.exec(lines[index] ?? '');
  if (!m) return null;
  const mark = m[2] === ' ' ? 'x' : ' ';
  lines[index] = `${m[1]}- [${mark}] ${lines[index].slice(m[0].length)}`;
  return lines.join('\n');
}

// --- Preview -------------------------------------------------------------------

const SAFE_LINK = /\[([^\]]*)\]\(((?:https?:\/\/|mailto:)[^\s)]*)\)/g;

// Inline markup of one escaped line: code, links, strong, emphasis.
function inline(escaped) {
  const kept = [];
  const keep = (html) => `\u0000${kept.push(html) - 1}\u0000`;
  let s = escaped.replace(/`([^`]+)`/g, (_, c) => keep(`<code>${c}</code>`));
  s = s.replace(SAFE_LINK, (_, label, href) =>
    keep(`<a href="${href}" target="_blank" rel="noopener noreferrer">${label}</a>`),
  );
  s = s.replace(/\*\*(?! )([^*]+?)(?<! )\*\*/g, '<strong>$1</strong>');
  s = s.replace(/(?<![\p{L}\p{N}*])\*(?![\s*])([^*]+?)(?<![\s*])\*(?![\p{L}\p{N}*])/gu, '<em>$1</em>');
  return s.replace(/\u0000(\d+)\u0000/g, (_, i) => kept[Number(i)]);
}

// The preview of a note body: HTML built from the escaped text only.
export function renderMarkdown(body) {
  // NUL marks the kept inline parts; it never comes from the body.
  const lines = escapeHtml(String(body ?? '').replaceAll('\u0000', '')).split('\n');
  const out = [];
  let list = null; // 'check' | 'ul' | 'ol'
  const close = () => {
    if (list) out.push(list === 'ol' ? '</ol>' : '</ul>');
    list = null;
  };
  const open = (kind) => {
    if (list === kind) return;
    close();
    out.push(kind === 'ol' ? '<ol>' : kind === 'check' ? '<ul class="md-checklist">' : '<ul>');
    list = kind;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line.startsWith('```')) {
      close();
      const block = [];
      while (++i < lines.length && !lines[i].startsWith('```')) block.push(lines[i]);
      out.push(`<pre><code>${block.join('\n')}</code></pre>`);
      continue;
    }
    const heading = /^(#{1,3}) (.*)$/.exec(line);
    const check = /^\s*- \[([ xX])\] (.*)$/.exec(line);
    const bullet = /^\s*[-*] (.*)$/.exec(line);
    const numbered = /^\s*\d+\. (.*)$/.exec(line);
    if (heading) {
      close();
      const level = heading[1].length + 2;
      out.push(`<h${level}>${inline(heading[2])}</h${level}>`);
    } else if (check) {
      open('check');
      const done = check[1] !== ' ';
      out.push(
        `<li class="md-check${done ? ' done' : ''}" data-line="${i}"><span class="md-box" role="checkbox" aria-checked="${done}" tabindex="0"></span> ${inline(check[2])}</li>`,
      );
    } else if (bullet) {
      open('ul');
      out.push(`<li>${inline(bullet[1])}</li>`);
    } else if (numbered) {
      open('ol');
      out.push(`<li>${inline(numbered[1])}</li>`);
    } else if (line.startsWith('&gt; ')) {
      close();
      out.push(`<blockquote>${inline(line.slice(5))}</blockquote>`);
    } else if (line.trim() === '') {
      close();
    } else {
      close();
      out.push(`<p>${inline(line)}</p>`);
    }
  }
  close();
  return out.join('');
}
