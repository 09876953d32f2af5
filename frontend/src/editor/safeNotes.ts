// Notes are model output: they reach the editor as text, never as markup.
// Raw HTML is escaped before the Markdown is parsed (the parser builds DOM
// nodes, and an <img onerror> must never become one), images turn into plain
// links so nothing remote is fetched, and links survive only with an
// http(s) or mailto target.

// Stands in for every "<" while the Markdown is parsed, so no tag can form;
// text nodes (code included) get the "<" back once they are plain text in the
// block document. It replaces "<" in code too: where code starts and ends is
// the converter's call, and a different guess here must not let a tag through.
const LT = '\uE000';
const SAFE_LINK = /^(https?:\/\/|mailto:)/i;
const FENCE = /^ {0,3}(`{3,}|~{3,})/;

/** Whether a link target may stay a link. */
export function isSafeLink(href: unknown): href is string {
  if (typeof href !== 'string') return false;
  // Control characters and whitespace inside a scheme are a classic way to
  // dress up "javascript:"; refuse anything the plain pattern does not see.
  const trimmed = href.trim();
  return SAFE_LINK.test(trimmed) && !/[\u0000-\u001f\u007f]/.test(trimmed);
}

/** Targets the system browser may open: https only. */
export function isExternalLink(href: unknown): href is string {
  return isSafeLink(href) && /^https:\/\//i.test(href.trim());
}

// Code keeps its "![": only text outside code loses the "!". A guess about
// code that differs from the converter's costs a "!" or an image's link, never
// safety: image blocks are dropped anyway.
function unlinkImagesOutsideCode(line: string): string {
  let out = '';
  let i = 0;
  while (i < line.length) {
    if (line[i] === '`') {
      let ticks = 0;
      while (line[i + ticks] === '`') ticks++;
      const fence = '`'.repeat(ticks);
      const end = line.indexOf(fence, i + ticks);
      if (end !== -1) {
        out += line.slice(i, end + ticks);
        i = end + ticks;
        continue;
      }
      out += fence;
      i += ticks;
      continue;
    }
    const c = line[i];
    if (c === '!' && line[i + 1] === '[') out += ''; // an image becomes a link to it
    else out += c;
    i++;
  }
  return out;
}

/** Markdown whose HTML is shown as text and whose images are links. */
export function neutralizeMarkdown(markdown: string): string {
  let fence: string | null = null;
  return markdown
    .replaceAll(LT, '')
    .replaceAll('<', LT)
    .split('\n')
    .map((line) => {
      const m = FENCE.exec(line);
      if (fence) {
        if (m && m[1][0] === fence[0] && m[1].length >= fence.length) fence = null;
        return line;
      }
      if (m) {
        fence = m[1];
        return line;
      }
      return unlinkImagesOutsideCode(line);
    })
    .join('\n');
}

const TEXT_BLOCKS = new Set([
  'paragraph',
  'heading',
  'quote',
  'bulletListItem',
  'numberedListItem',
  'checkListItem',
  'toggleListItem',
  'codeBlock',
  'divider',
  'table',
]);

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);

function safeInline(content: unknown): unknown {
  if (typeof content === 'string') return content.replaceAll(LT, '<');
  if (!Array.isArray(content)) return content;
  const out: unknown[] = [];
  for (const item of content) {
    if (typeof item === 'string') out.push(item.replaceAll(LT, '<'));
    else if (!isObject(item)) continue;
    else if (item.type === 'text' && typeof item.text === 'string') out.push({ type: 'text', text: item.text.replaceAll(LT, '<'), styles: isObject(item.styles) ? item.styles : {} });
    else if (item.type === 'link') {
      const inner = safeInline(item.content);
      if (isSafeLink(item.href)) out.push({ type: 'link', href: item.href.trim(), content: inner });
      else if (Array.isArray(inner)) out.push(...inner);
      else if (typeof inner === 'string') out.push(inner);
    }
  }
  return out;
}

function safeTable(content: unknown): unknown {
  if (!isObject(content) || !Array.isArray(content.rows)) return undefined;
  return {
    ...content,
    rows: content.rows.filter(isObject).map((row) => ({
      ...row,
      cells: Array.isArray(row.cells)
        ? row.cells.map((cell) => (isObject(cell) && cell.type === 'tableCell' ? { ...cell, content: safeInline(cell.content) } : safeInline(cell)))
        : [],
    })),
  };
}

/**
 * Keeps the text blocks of a stored editor document: media and unknown block
 * types are dropped, unsafe links become their text. Anything that is not a
 * block list gives an empty list.
 */
export function sanitizeBlocks(blocks: unknown): Json[] {
  if (!Array.isArray(blocks)) return [];
  const out: Json[] = [];
  for (const block of blocks) {
    if (!isObject(block) || typeof block.type !== 'string' || !TEXT_BLOCKS.has(block.type)) continue;
    const props = isObject(block.props) ? Object.fromEntries(Object.entries(block.props).filter(([, v]) => typeof v !== 'object')) : {};
    const safe: Json = { type: block.type, props };
    if (typeof block.id === 'string') safe.id = block.id;
    if (block.type === 'table') {
      const table = safeTable(block.content);
      if (!table) continue;
      safe.content = table;
    } else if (block.content !== undefined) safe.content = safeInline(block.content);
    safe.children = sanitizeBlocks(block.children);
    out.push(safe);
  }
  return out;
}
