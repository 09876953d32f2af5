import { act, render } from '@testing-library/react';
import { createRef, Suspense } from 'react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { NotesEditor, NotesView, type NotesViewHandle } from '@/editor';
import { isExternalLink, isSafeLink, neutralizeMarkdown, sanitizeBlocks } from '@/editor/safeNotes';
import { notesFormat } from '@/editor/notesFormat';

// Markdown where a simple guess at code spans differs from the converter's:
// each puts a raw tag where the converter sees text, not code.
const CODE_GUESSES = [
  ['a backslash-escaped backtick', 'Escaped \\`<img src=x onerror="alert(2)">` tick'],
  ['backtick runs of different lengths', 'Runs `<img src=x onerror="alert(3)">`` differ'],
  ['a closing fence with text after it', '```\nfenced\n``` not a close\n```\n<img src=x onerror="alert(4)">\n```'],
] as const;

const XSS = [
  '# Notes',
  '',
  'Raw <b onmouseover="window.__xss=1">bold</b> and <img src=x onerror="window.__xss=1">',
  '<script>window.__xss = 1</script>',
  '',
  '[click](javascript:window.__xss=1) and [ok](https://example.com/a)',
  '',
  '![t](https://example.invalid/a.png)',
  '',
  '```',
  'if (a < b) return;',
  '```',
  '',
  ...CODE_GUESSES.map(([, md]) => md),
].join('\n');

// The editor's chunk is large: transforming it the first time can take longer
// than a render test should wait on a busy machine, so it is loaded up front.
beforeAll(async () => {
  await Promise.all([import('@/editor/NotesEditor'), import('@/editor/NotesView')]);
}, 120_000);

afterEach(() => {
  delete (window as { __xss?: unknown }).__xss;
});

describe('notes safety', () => {
  it.each([
    ['https://a.example', true, true],
    ['http://a.example', true, false],
    ['mailto:a@b.c', true, false],
    ['javascript:alert(1)', false, false],
    [' JAVASCRIPT:alert(1)', false, false],
    ['java\tscript:alert(1)', false, false],
    ['data:text/html,x', false, false],
    ['https://a.example/\u0000', false, false],
  ])('link %j: keep %s, open externally %s', (href, keep, open) => {
    expect(isSafeLink(href)).toBe(keep);
    expect(isExternalLink(href)).toBe(open);
  });

  it('shows HTML as text, also in code, and turns images outside code into links', () => {
    const md = neutralizeMarkdown('a <img src=x> `<b>![c]` ![t](https://x/a.png)\n```\n<div>\n```');
    expect(md).toBe('a \uE000img src=x> `\uE000b>![c]` [t](https://x/a.png)\n```\n\uE000div>\n```');
  });

  it.each(CODE_GUESSES)('leaves no "<" for the converter with %s', (_name, md) => {
    expect(neutralizeMarkdown(md)).not.toContain('<');
  });

  it('keeps only text blocks and safe links of a stored document', () => {
    const blocks = sanitizeBlocks([
      { type: 'image', props: { url: 'https://example.invalid/a.png' } },
      {
        type: 'paragraph',
        props: { textColor: 'default' },
        content: [
          { type: 'link', href: 'javascript:alert(1)', content: [{ type: 'text', text: 'bad', styles: {} }] },
          { type: 'link', href: 'https://ok.example', content: [{ type: 'text', text: 'good', styles: {} }] },
          { type: 'mention', user: 'x' },
        ],
        children: [{ type: 'video', props: { url: 'https://v' } }],
      },
      'junk',
    ]);
    expect(blocks).toEqual([
      {
        type: 'paragraph',
        props: { textColor: 'default' },
        content: [
          { type: 'text', text: 'bad', styles: {} },
          { type: 'link', href: 'https://ok.example', content: [{ type: 'text', text: 'good', styles: {} }] },
        ],
        children: [],
      },
    ]);
    expect(sanitizeBlocks({ not: 'a list' })).toEqual([]);
  });

  it('renders hostile Markdown without markup, scripts or remote images', async () => {
    const made: string[] = [];
    const create = document.createElement.bind(document);
    vi.spyOn(document, 'createElement').mockImplementation(((tag: string, o?: ElementCreationOptions) => {
      made.push(tag.toLowerCase());
      return create(tag, o);
    }) as typeof document.createElement);
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const { container } = render(
      <Suspense fallback={null}>
        <NotesEditor markdown={XSS} />
      </Suspense>,
    );
    await vi.waitFor(() => expect(container.querySelector('.bn-editor')).toBeTruthy(), { timeout: 10_000 });
    await vi.waitFor(() => expect(container.textContent).toContain('Notes'));
    expect(made).not.toContain('script');
    expect(made).not.toContain('img');
    expect(container.querySelector('img, script, [onerror], [onmouseover]')).toBeNull();
    expect([...container.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual(['https://example.com/a', 'https://example.invalid/a.png']);
    expect(container.textContent).toContain('<script>');
    expect(container.textContent).toContain('a < b');
    for (const n of [2, 3, 4]) expect(container.textContent).toContain(`<img src=x onerror="alert(${n})">`);
    expect(alert).not.toHaveBeenCalled();
    expect((window as { __xss?: unknown }).__xss).toBeUndefined();
  }, 20_000);
});

describe('notes view', () => {
  it.each([
    [{ summary_json: [], markdown: '# a' }, 'document'],
    [{ markdown: '# a' }, 'markdown'],
    [{ markdown: '  ' }, 'sections'],
    [{ MeetingName: 'x', Agenda: { title: 'Agenda', blocks: [] } }, 'sections'],
    [null, 'sections'],
  ])('reads %j as %s', (data, format) => expect(notesFormat(data)).toBe(format));

  it('saves Markdown notes as a document with its Markdown, and opening them is not an edit', async () => {
    const onSave = vi.fn(async () => {});
    const onDirty = vi.fn();
    const ref = createRef<NotesViewHandle>();
    const { container } = render(
      <Suspense fallback={null}>
        <NotesView ref={ref} summaryData={{ markdown: '# Notes\n\n- a' }} onSave={onSave} onDirtyChange={onDirty} meeting={{ id: 'm1', title: 't', created_at: '' }} />
      </Suspense>,
    );
    await vi.waitFor(() => expect(container.querySelector('[data-ready="true"]')).toBeTruthy(), { timeout: 10_000 });
    expect(onDirty).not.toHaveBeenCalled();
    expect(ref.current!.isDirty()).toBe(false);
    expect(await ref.current!.getMarkdown()).toContain('# Notes');
    await ref.current!.saveSummary();
    expect(onSave).not.toHaveBeenCalled();
  }, 20_000);

  it('copy of section-shaped notes is empty', async () => {
    const ref = createRef<NotesViewHandle>();
    render(
      <Suspense fallback={null}>
        <NotesView ref={ref} summaryData={{ MeetingName: 'x', Agenda: { title: 'Agenda', blocks: [{ id: 'Agenda-1', type: 'text', content: 'hi', color: 'default' }] } }} meeting={{ id: 'm1', title: 't', created_at: '' }} />
      </Suspense>,
    );
    await act(async () => {});
    await vi.waitFor(() => expect(ref.current).toBeTruthy(), { timeout: 10_000 });
    expect(await ref.current!.getMarkdown()).toBe('');
  }, 20_000);
});
