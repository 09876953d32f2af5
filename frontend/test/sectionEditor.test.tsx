import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import SectionEditor, { menuEntries } from '@/editor/SectionEditor';

const NOTES = {
  MeetingName: 'Weekly',
  _section_order: ['Agenda', 'Decisions'],
  Agenda: {
    title: 'Agenda',
    blocks: [
      { id: 'Agenda-1', type: 'bullet', content: 'Budget review', color: 'default' },
      { id: 'x', type: 'text', content: 'Hiring', color: 'gray' },
    ],
  },
  Decisions: { title: 'Decisions', blocks: [{ id: 'Decisions-1', type: 'text', content: 'Ship Friday', color: 'default' }] },
};

type Data = Record<string, { title: string; blocks: Array<{ id: string; type: string; content: string; color: string }> }>;

/** The editor with an owner that keeps what it hands over, as the meeting page does. */
function mount(initial: unknown = NOTES) {
  const seen: Data[] = [];
  function Owner() {
    const [data, setData] = useState<unknown>(initial);
    return (
      <SectionEditor
        data={data}
        status="completed"
        error={null}
        onChange={(d) => {
          seen.push(d as Data);
          setData(d);
        }}
      />
    );
  }
  render(<Owner />);
  const blocks = () => screen.getAllByRole('textbox', { name: 'Notes block' }) as HTMLTextAreaElement[];
  return { seen, blocks, last: () => seen[seen.length - 1] };
}

describe('section editor', () => {
  it('keeps block ids that name their section and replaces the others, keeping the stored extras', () => {
    const { blocks, last } = mount();
    fireEvent.change(blocks()[0], { target: { value: 'Budget review!' } });
    const d = last() as unknown as Record<string, unknown> & Data;
    expect(d.Agenda.blocks[0]).toEqual({ id: 'Agenda-1', type: 'bullet', content: 'Budget review!', color: 'default' });
    expect(d.Agenda.blocks[1].id).toMatch(/^Agenda-\d+-[0-9a-z]{9}$/);
    expect(d.MeetingName).toBe('Weekly');
    expect(d._section_order).toEqual(['Agenda', 'Decisions']);
  });

  it('splits a block at the cursor with Enter and joins it back with Backspace at its start', () => {
    const { blocks, last } = mount();
    const first = blocks()[0];
    first.setSelectionRange(6, 6);
    fireEvent.keyDown(first, { key: 'Enter' });
    expect(last().Agenda.blocks.map((b) => [b.type, b.content])).toEqual([
      ['bullet', 'Budget'],
      ['bullet', ' review'],
      ['text', 'Hiring'],
    ]);
    const second = blocks()[1];
    expect(document.activeElement).toBe(second);
    expect(second.selectionStart).toBe(0);
    fireEvent.keyDown(second, { key: 'Backspace' });
    expect(last().Agenda.blocks.map((b) => b.content)).toEqual(['Budget review', 'Hiring']);
    expect(document.activeElement).toBe(blocks()[0]);
    expect(blocks()[0].selectionStart).toBe(6);
  });

  it('turns a block into a heading through the slash menu, and Escape drops the typed command', () => {
    const { blocks, last } = mount();
    const hiring = blocks()[1];
    fireEvent.change(hiring, { target: { value: 'Hiring/', selectionStart: 7 } });
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toHaveLength(4);
    fireEvent.change(hiring, { target: { value: 'Hiring/head' } });
    expect(screen.getAllByRole('option').map((o) => o.firstChild?.textContent)).toEqual(['Heading 1', 'Heading 2']);
    fireEvent.keyDown(hiring, { key: 'ArrowDown' });
    fireEvent.keyDown(hiring, { key: 'Enter' });
    expect(last().Agenda.blocks[1]).toMatchObject({ type: 'heading2', content: '' });
    expect(screen.queryByRole('listbox')).toBeNull();

    const ship = blocks()[2];
    fireEvent.change(ship, { target: { value: 'Ship Friday/', selectionStart: 12 } });
    fireEvent.change(ship, { target: { value: 'Ship Friday/bu' } });
    fireEvent.keyDown(ship, { key: 'Escape' });
    expect(last().Decisions.blocks[0].content).toBe('Ship Friday');
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('matches block types by label, case-insensitively', () => {
    expect(menuEntries('LIST').map((e) => e.label)).toEqual(['Bullet List']);
    expect(menuEntries('')).toHaveLength(4);
    expect(menuEntries('zz')).toEqual([]);
  });

  it('undoes and redoes through the states it was given', () => {
    const { blocks, last, seen } = mount();
    fireEvent.change(blocks()[2], { target: { value: 'Ship Monday' } });
    fireEvent.change(blocks()[2], { target: { value: 'Ship Monday!' } });
    fireEvent.keyDown(blocks()[2], { key: 'z', ctrlKey: true });
    expect(last().Decisions.blocks[0].content).toBe('Ship Monday');
    expect(blocks()[2].value).toBe('Ship Monday');
    fireEvent.keyDown(blocks()[2], { key: 'z', ctrlKey: true });
    expect(last().Decisions.blocks[0].content).toBe('Ship Friday');
    fireEvent.keyDown(blocks()[2], { key: 'Z', ctrlKey: true, shiftKey: true });
    expect(last().Decisions.blocks[0].content).toBe('Ship Monday');
    // A new edit after stepping back drops the undone future.
    fireEvent.change(blocks()[2], { target: { value: 'Ship Tuesday' } });
    const count = seen.length;
    fireEvent.keyDown(blocks()[2], { key: 'Z', ctrlKey: true, shiftKey: true });
    expect(seen.length).toBe(count);
  });

  it('selects a range with Shift and deletes or copies it from the context menu', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const { blocks, last } = mount();
    const rows = () => Array.from(document.querySelectorAll('[data-block]'));
    fireEvent.mouseDown(rows()[0], { button: 0 });
    fireEvent.mouseDown(rows()[2], { button: 0, shiftKey: true });
    expect(rows().filter((r) => r.getAttribute('data-selected') === 'true')).toHaveLength(3);
    fireEvent.contextMenu(rows()[1], { clientX: 5000, clientY: 5000 });
    const menu = screen.getByRole('menu');
    expect(menu.style.left).toBe(`${window.innerWidth - 170}px`);
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: 'Copy 3 blocks' })));
    expect(writeText).toHaveBeenCalledWith('Budget review\nHiring\nShip Friday');
    fireEvent.contextMenu(rows()[1], { clientX: 20, clientY: 20 });
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete 3 blocks' }));
    expect(last().Agenda.blocks).toEqual([]);
    expect(blocks).toThrow();
  });

  it('renames and deletes a section', () => {
    const { last } = mount();
    fireEvent.click(screen.getAllByRole('button', { name: 'Edit section title' })[1]);
    const title = screen.getByRole('textbox', { name: 'Section title' });
    fireEvent.change(title, { target: { value: 'Outcomes' } });
    fireEvent.keyDown(title, { key: 'Enter' });
    expect(screen.queryByRole('textbox', { name: 'Section title' })).toBeNull();
    expect(last().Decisions.title).toBe('Outcomes');
    fireEvent.click(screen.getAllByRole('button', { name: 'Delete section' })[0]);
    const d = last() as unknown as Record<string, unknown>;
    expect(d.Agenda).toBeUndefined();
    expect(d._section_order).toEqual(['Decisions']);
  });

  it('shows the model error, or the empty state for completed notes without text', () => {
    const { unmount } = render(<SectionEditor data={null} status="error" error="model failed" />);
    expect(screen.getByRole('alert').textContent).toContain('model failed');
    unmount();
    render(<SectionEditor data={null} status="completed" error={null} />);
    screen.getByText('No summary content available.');
  });
});
