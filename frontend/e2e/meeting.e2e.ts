import { describe, expect, it } from 'vitest';
import { useRig, vaultStatus, type App, type MockAnswer, type OpenOptions } from './support/browser';

const rig = useRig();

const RUN = '2026-03-02T09:00:02.000000001Z';
const RUN2 = '2026-03-02T09:00:03.000000001Z';
const RUN3 = '2026-03-02T09:00:04.000000001Z';
const NOTES = { markdown: '# Decisions\n\n- Ship on Friday', MeetingName: 'Team sync' };
const meetingRecord = (id: string, title: string) => ({
  id,
  title,
  created_at: '2026-03-02T08:30:00Z',
  updated_at: '2026-03-02T08:30:00Z',
  folder_path: null,
});
const idle = { status: 'idle', meeting_id: 'm1', start: null, end: null, data: null, error: null };
const answer = (status: string, start: string, data: unknown = null, error: string | null = null) => ({
  status,
  meeting_id: 'm1',
  start,
  end: null,
  data,
  error,
});

const BASE: Record<string, MockAnswer> = {
  confidential_vault_status: { value: vaultStatus({ unlocked: true }) },
  api_get_meetings: { value: [{ id: 'm1', title: 'Team sync', created_at: '2026-03-02T08:30:00Z', duration_seconds: 720 }] },
  api_get_meeting_metadata: { value: meetingRecord('m1', 'Team sync') },
  api_get_summary: { value: idle },
  confidential_has_transcript: { value: true },
  confidential_transcript_summary: { value: { stats: { last_audio_end_time: 720, word_count: 1534 } } },
  builtin_ai_list_models: { value: [{ name: 'qwen3.5:2b', status: { type: 'available' } }] },
  api_process_transcript: { value: { message: 'Summary generation started', process_id: RUN } },
  api_cancel_summary: { value: { cancelled: true, message: 'Summary generation cancelled successfully', meeting_id: 'm1' } },
  api_save_meeting_summary: { value: null },
  confidential_discard_transcript: { value: null },
  api_get_meeting_detected_summary_language: { value: { language: null, storage: 'metadata' } },
  api_save_meeting_detected_summary_language: { value: { language: 'en', storage: 'metadata' } },
  api_detect_transcript_summary_language: { value: { language: 'en', reason: 'detected' } },
  get_recording_state: {
    value: { is_recording: false, is_paused: false, is_active: false, recording_duration: null, active_duration: null, microphone: null },
  },
};

async function openMeeting(path = '/meeting-details?id=m1', answers: Record<string, MockAnswer> = {}, options: OpenOptions = {}) {
  const a = await rig.open({ ...options, path, answers: { ...BASE, ...answers } });
  a.page.setDefaultTimeout(10_000);
  await a.settle();
  // The meeting page is its own chunk; React shows it on a timer turn.
  await expect
    .poll(async () => {
      await a.page.clock.runFor(500);
      return a.page.locator('[data-testid="meeting-page"], [data-testid="meeting-error"]').count();
    })
    .toBe(1);
  await a.settle();
  return a;
}

/**
 * The notes view is its own chunk, fetched on the real clock however busy the
 * machine, and gets ready over timer turns: step the clock until it shows.
 */
async function notesShown(a: App, locator: ReturnType<App['page']['locator']>) {
  await expect
    .poll(
      async () => {
        await a.page.clock.runFor(100);
        return locator.count();
      },
      { timeout: 30_000, interval: 100 },
    )
    .toBe(1);
}

async function tick(a: App, ms: number) {
  await a.page.clock.runFor(ms);
  await a.settle();
}

/** Waits until the page has made the named call n times. */
async function calledTimes(a: App, name: string, n: number) {
  await expect.poll(async () => (await a.mock.calls(name)).length).toBeGreaterThanOrEqual(n);
  return a.mock.calls(name);
}

/** A toast on screen, not one on its way out. */
const LIVE_TOAST = '[data-sonner-toast]:not([data-removed="true"])';

async function toast(a: App, text: string) {
  const t = a.page.locator('[data-sonner-toast]').filter({ hasText: text });
  // A notice goes up on the timer turn after the work before it (a clipboard
  // write, a save) has finished, however long that takes: step until it is there.
  await expect
    .poll(
      async () => {
        await a.page.clock.runFor(1);
        return t.count();
      },
      { timeout: 10_000, interval: 50 },
    )
    .toBeGreaterThan(0);
  return t.first();
}

/**
 * Opens another meeting without moving the clock: the new page reads an idle
 * summary, while the running meeting's polls keep getting `running`.
 */
async function goTo(a: App, id: string, title: string, running: unknown) {
  await a.mock.set('api_get_summary', { value: idle });
  await a.mock.set('api_get_meeting_metadata', { value: meetingRecord(id, title) });
  await a.page.evaluate((p) => {
    history.pushState(null, '', p);
    dispatchEvent(new PopStateEvent('popstate'));
  }, `/meeting-details?id=${id}`);
  await a.page.getByTestId('meeting-title').getByText(title).waitFor();
  await a.page.getByTestId('notes-empty').waitFor();
  await a.mock.set('api_get_summary', { value: running });
}

/** From the empty state: the dialog's panel on this device, confirmed. */
async function generate(a: App) {
  const { page } = a;
  await page.getByTestId('notes-empty').getByRole('button', { name: 'Generate notes' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('12 min · 1,534 words').waitFor();
  await dialog.getByRole('button', { name: 'Generate notes' }).click();
  await dialog.waitFor({ state: 'detached' });
}

describe('meeting page', () => {
  it('writes notes, shows them ready, takes edits, saves and clears the transcript', async () => {
    const a = await openMeeting();
    const { page, mock } = a;
    await page.getByTestId('meeting-title').getByText('Team sync').waitFor();
    expect(await page.getByTestId('meeting-date').textContent()).toBe('Today, 8:30 · 12 min');
    await generate(a);
    const [start] = await calledTimes(a, 'api_process_transcript', 1);
    expect(start).toMatchObject({ meetingId: 'm1', model: 'builtin-ai', modelName: 'qwen3.5:2b', customPrompt: '' });
    expect(start.scrubOptions).toEqual({ emails: true, phones: true, urls: true, numbers: true, names: true });
    await page.getByRole('status').filter({ hasText: 'Writing your notes' }).waitFor();
    await page.getByText('On this device').waitFor();

    await mock.set('api_get_summary', { value: answer('pending', RUN) });
    await tick(a, 2_000);
    await calledTimes(a, 'api_get_summary', 2);
    await mock.set('api_get_summary', { value: answer('completed', RUN, NOTES) });
    await tick(a, 2_000);
    await page.getByRole('status').filter({ hasText: 'Notes ready' }).waitFor();
    await tick(a, 900);
    await page.getByTestId('draft-banner').waitFor();
    await page.getByTestId('meeting-badge').getByText('Draft').waitFor();
    // The page is open: no toast, and the run is marked seen.
    expect(await page.locator('[data-sonner-toast]').filter({ hasText: 'Notes ready' }).count()).toBe(0);

    // Copy puts the exact text on the clipboard.
    await a.context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.getByRole('button', { name: 'Copy notes' }).click();
    await toast(a, 'Notes copied to clipboard');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    expect(copied.split('\n').slice(0, 4)).toEqual(['# Team sync', '', '_Session date: 3/2/2026_', '']);
    expect(copied).toContain('Ship on Friday');

    // Typing marks unsaved edits for the updater.
    const ready = page.locator('[data-testid="meeting-page"] [data-ready="true"]');
    await notesShown(a, ready);
    await ready.getByText('Ship on Friday').click();
    await page.keyboard.press('End');
    await page.keyboard.type(' and celebrate');
    await expect
      .poll(async () => {
        await page.clock.runFor(100);
        return mock.calls('updates_set_unsaved_edits');
      })
      .toContainEqual({ meetingId: 'm1' });
    await page.getByRole('button', { name: 'Save edits' }).waitFor();

    await mock.set('confidential_has_transcript', { value: false });
    await page.getByRole('button', { name: 'Save', exact: true }).last().click();
    await page.getByTestId('meeting-badge').getByText('Saved · Memory cleared').waitFor();
    // The draft's buttons went away with the focus: it moves to Copy.
    await expect
      .poll(async () => {
        await tick(a, 20);
        return page.getByRole('button', { name: 'Copy notes' }).evaluate((el) => el === document.activeElement);
      })
      .toBe(true);
    const saved = await mock.calls('api_save_meeting_summary');
    expect(saved).toHaveLength(1);
    expect(JSON.stringify(saved[0].summary)).toContain('celebrate');
    const order = await page.evaluate(() =>
      (window as any).__mock.calls
        .map((c: { name: string }) => c.name)
        .filter((n: string) => n === 'api_save_meeting_summary' || n === 'confidential_discard_transcript'),
    );
    expect(order).toEqual(['api_save_meeting_summary', 'confidential_discard_transcript']);
    await expect.poll(() => mock.calls('updates_set_unsaved_edits').then((c) => c.at(-1))).toEqual({ meetingId: null });
    // The transcript is gone: no draft, and the menu drops language and model.
    expect(await page.getByTestId('draft-banner').count()).toBe(0);
    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Delete notes' }).waitFor();
    expect(await page.getByRole('menuitem', { name: /Model settings/ }).count()).toBe(0);
    await page.keyboard.press('Escape');
    await tick(a, 4_000);
    expect(await page.getByTestId('meeting-badge').count()).toBe(0);
  });

  it('edits older section-shaped notes and saves them after the transcript is gone', async () => {
    const sections = {
      MeetingName: 'Team sync',
      Decisions: { title: 'Decisions', blocks: [{ id: 'Decisions-1', type: 'text', content: 'Ship on Friday', color: 'default' }] },
    };
    const a = await openMeeting('/meeting-details?id=m1', {
      confidential_has_transcript: { value: false },
      api_get_summary: { value: answer('completed', RUN, sections) },
    });
    const { page, mock } = a;
    const block = page.getByRole('textbox', { name: 'Notes block' });
    await notesShown(a, block);
    expect(await page.getByRole('button', { name: 'Save', exact: true }).count()).toBe(0);
    await block.click();
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.keyboard.type('Owner: Sam');
    await expect.poll(() => mock.calls('updates_set_unsaved_edits')).toContainEqual({ meetingId: 'm1' });
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await toast(a, 'Changes saved successfully');
    const saved = await mock.calls('api_save_meeting_summary');
    expect(saved).toHaveLength(1);
    const summary = saved[0].summary as typeof sections;
    expect(summary.MeetingName).toBe('Team sync');
    expect(summary.Decisions.blocks.map((b) => b.content)).toEqual(['Ship on Friday', 'Owner: Sam']);
    await expect.poll(() => mock.calls('updates_set_unsaved_edits').then((c) => c.at(-1))).toEqual({ meetingId: null });
    expect(await page.getByRole('button', { name: 'Save', exact: true }).count()).toBe(0);
  });

  // Both rich-text shapes: Markdown notes turn into an editor document at
  // their first save, a document stays one.
  const SHAPES = [
    { shape: 'Markdown', notes: { markdown: '# Decisions\n\n- Ship on Friday' } },
    {
      shape: 'editor document',
      notes: {
        summary_json: [
          { type: 'heading', props: { level: 1 }, content: [{ type: 'text', text: 'Decisions', styles: {} }] },
          { type: 'bulletListItem', props: {}, content: [{ type: 'text', text: 'Ship on Friday', styles: {} }] },
        ],
        markdown: '# Decisions\n\n- Ship on Friday',
      },
    },
  ];
  it.each(SHAPES)('keeps what is typed during a save of $shape notes, unsaved, for the next save', async ({ notes }) => {
    const a = await openMeeting('/meeting-details?id=m1', {
      confidential_has_transcript: { value: false },
      api_get_summary: { value: answer('completed', RUN, notes) },
    });
    const { page, mock } = a;
    const ready = page.locator('[data-testid="meeting-page"] [data-ready="true"]');
    await notesShown(a, ready);
    const editor = ready.locator('[contenteditable="true"]');
    await ready.getByText('Ship on Friday').click();
    await page.keyboard.press('End');
    await page.keyboard.type(' morning');
    const save = page.getByRole('button', { name: 'Save', exact: true });
    await save.waitFor();

    // The save is clicked without taking the caret from the notes, and is held while typing goes on.
    await mock.set('api_save_meeting_summary', { hold: true });
    await save.dispatchEvent('click');
    await expect.poll(() => mock.heldCount('api_save_meeting_summary')).toBe(1);
    await page.keyboard.type(' and');
    await mock.resolve('api_save_meeting_summary', null);
    await toast(a, 'Changes saved successfully');
    await tick(a, 200);
    // The caret is where it was: typing after the save goes on at the same place.
    await page.keyboard.type(' celebrate');
    await expect.poll(() => editor.textContent()).toContain('Ship on Friday morning and celebrate');
    const [first] = await mock.calls('api_save_meeting_summary');
    expect(JSON.stringify(first.summary)).toContain('Ship on Friday morning');
    expect(JSON.stringify(first.summary)).not.toContain('morning and');
    // Typed during the save: still unsaved, for the updater too.
    await save.waitFor();
    expect(await mock.calls('updates_set_unsaved_edits').then((c) => c.at(-1))).toEqual({ meetingId: 'm1' });

    // The next save carries all of it.
    await mock.set('api_save_meeting_summary', { value: null });
    await save.click();
    await expect.poll(async () => (await mock.calls('api_save_meeting_summary')).length).toBe(2);
    const second = (await mock.calls('api_save_meeting_summary'))[1].summary as { summary_json: unknown[]; markdown: string };
    expect(second.summary_json.length).toBeGreaterThan(0);
    expect(second.markdown).toContain('Ship on Friday morning and celebrate');
    await expect.poll(() => mock.calls('updates_set_unsaved_edits').then((c) => c.at(-1))).toEqual({ meetingId: null });
    await save.waitFor({ state: 'detached' });
  });

  it('says no session is selected without a meeting id, or for the intro', async () => {
    for (const path of ['/meeting-details', '/meeting-details?id=intro-call']) {
      const a = await openMeeting(path);
      await a.page.getByTestId('meeting-error').getByText('No session selected').waitFor();
      await a.page.getByRole('link', { name: 'Go Back' }).waitFor();
      await a.finish();
      rig.app = null;
    }
  });

  it('refuses generate=1 once the transcript is gone, and drops the flag', async () => {
    const a = await openMeeting('/meeting-details?id=m1&generate=1', { confidential_has_transcript: { value: false } });
    const t = await toast(a, 'Cannot generate notes');
    await t.getByText(/no longer in memory/).waitFor();
    await expect.poll(() => a.page.evaluate(() => location.search)).toBe('?id=m1');
    expect(await a.page.getByRole('dialog').count()).toBe(0);
    expect(await a.mock.calls('api_process_transcript')).toEqual([]);
  });

  it('opens the generation dialog for generate=1 while the transcript is held', async () => {
    const a = await openMeeting('/meeting-details?id=m1&generate=1');
    await a.page.getByRole('dialog').getByRole('button', { name: 'Generate notes' }).waitFor();
    await expect.poll(() => a.page.evaluate(() => location.search)).toBe('?id=m1');
  });

  it('stops a run whose start is still pending as soon as its id arrives', async () => {
    const a = await openMeeting('/meeting-details?id=m1', { api_process_transcript: { hold: true } });
    const { page, mock } = a;
    await generate(a);
    await expect.poll(() => mock.heldCount('api_process_transcript')).toBe(1);
    await page.getByRole('button', { name: 'Stop' }).click();
    expect(await mock.calls('api_cancel_summary')).toEqual([]);
    await mock.set('api_get_summary', { value: answer('cancelled', RUN) });
    await mock.resolve('api_process_transcript', { message: 'Summary generation started', process_id: RUN });
    await expect.poll(() => mock.calls('api_cancel_summary')).toEqual([{ meetingId: 'm1', processId: RUN }]);
    await page.getByTestId('notes-empty').waitFor();
    // Nothing polls after the stop.
    const polls = (await mock.calls('api_get_summary')).length;
    await tick(a, 6_000);
    expect((await mock.calls('api_get_summary')).length).toBe(polls);
  });

  it.each([
    ['a think marker alone', { value: answer('completed', RUN, { markdown: '<think>plan</think>' }) }, 'Summary generation completed without visible content. Please retry.'],
    ['a failed run', { value: answer('failed', RUN, null, 'Model crashed') }, 'Model crashed'],
    ['a failed run without a reason', { value: answer('error', RUN) }, 'Summary generation failed.'],
  ])('fails on %s', async (_name, reply, text) => {
    const a = await openMeeting();
    const { page, mock } = a;
    await generate(a);
    await calledTimes(a, 'api_process_transcript', 1);
    await mock.set('api_get_summary', reply as MockAnswer);
    await tick(a, 2_000);
    const alert = page.getByTestId('notes-progress').getByRole('alert');
    await alert.getByText('Couldn’t write notes').waitFor();
    await alert.getByText(text).waitFor();
    const t = await toast(a, 'Couldn’t write notes for Team sync');
    await t.getByText(text).waitFor();
    await t.getByRole('button', { name: 'Retry' }).waitFor();
  });

  it('tolerates two failed polls and fails on the third in a row', async () => {
    const a = await openMeeting();
    const { page, mock } = a;
    await generate(a);
    await calledTimes(a, 'api_process_transcript', 1);
    await mock.set('api_get_summary', { error: 'notebook busy' });
    await tick(a, 2_000);
    await tick(a, 2_000);
    await mock.set('api_get_summary', { value: answer('pending', RUN) });
    await tick(a, 2_000);
    await mock.set('api_get_summary', { error: 'notebook busy' });
    await tick(a, 2_000);
    await tick(a, 2_000);
    expect(await page.getByTestId('notes-progress').getByRole('alert').count()).toBe(0);
    await mock.set('api_get_summary', { sequence: [{ error: 'notebook busy' }, { value: answer('failed', RUN, null, 'cancelled') }] });
    await tick(a, 2_000);
    await page.getByTestId('notes-progress').getByRole('alert').getByText('notebook busy').waitFor();
    await expect.poll(() => mock.calls('api_cancel_summary')).toEqual([{ meetingId: 'm1', processId: RUN }]);
  });

  it('stops a run that outlives an hour', async () => {
    const a = await openMeeting('/meeting-details?id=m1', {
      api_process_transcript: { value: { message: 'Summary generation started', process_id: RUN } },
    });
    const { page, mock } = a;
    await generate(a);
    await calledTimes(a, 'api_process_transcript', 1);
    await mock.set('api_get_summary', { value: answer('pending', RUN) });
    await tick(a, 2_000);
    await page.clock.fastForward(3_600_000);
    await tick(a, 2_000);
    const text = 'Notes took longer than an hour and were stopped. Please try again or check your model settings.';
    await page.getByTestId('notes-progress').getByRole('alert').getByText(text).waitFor();
    expect(await mock.calls('api_cancel_summary')).toEqual([{ meetingId: 'm1', processId: RUN }]);
  });

  it('queues a second run on this device, runs the cloud at once, and starts the queued one when the first ends', async () => {
    const meetings = ['m1', 'm2', 'm3'].map((id) => ({ id, title: `Meeting ${id}`, created_at: '2026-03-02T08:30:00Z', duration_seconds: 600 }));
    const a = await openMeeting('/meeting-details?id=m1', {
      api_get_meetings: { value: meetings },
      api_get_meeting_metadata: { value: meetingRecord('m1', 'Meeting m1') },
      api_process_transcript: {
        sequence: [
          { value: { message: 'Summary generation started', process_id: RUN } },
          { value: { message: 'Summary generation started', process_id: RUN2 } },
          { value: { message: 'Summary generation started', process_id: RUN3 } },
        ],
      },
      nearai_list_models: { value: [{ id: 'cloud-large' }] },
      nearai_verify_model: { value: { report: { host: 'h', skippedStages: [], advisoryIds: [] } } },
      // A cloud run needs a stored key.
      api_get_api_key: { value: 'nk-stored' },
    });
    const { page, mock } = a;
    const go = (id: string) => goTo(a, id, `Meeting ${id}`, answer('pending', RUN));
    await generate(a);
    await calledTimes(a, 'api_process_transcript', 1);
    await mock.set('api_get_summary', { value: answer('pending', RUN) });

    await go('m2');
    await generate(a);
    await page.getByRole('status').filter({ hasText: 'Queued' }).waitFor();
    await page.getByText('Waiting for the current notes to finish').waitFor();
    await expect.poll(() => mock.calls('notes_set_queued_jobs').then((c) => c.at(-1))).toEqual({ meetingIds: ['m2'] });

    await go('m3');
    await page.getByTestId('notes-empty').getByRole('button', { name: 'Generate notes' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('radio', { name: /Private cloud/ }).click();
    await dialog.getByRole('button', { name: 'Private cloud: Checking. Details' }).waitFor();
    await tick(a, 700);
    await dialog.getByRole('button', { name: 'Private cloud: Verified. Details' }).waitFor();
    await dialog.getByRole('button', { name: 'Generate notes' }).click();
    const calls = await calledTimes(a, 'api_process_transcript', 2);
    expect(calls[1]).toMatchObject({ meetingId: 'm3', model: 'nearai', modelName: 'cloud-large' });
    await page.getByText('Private cloud', { exact: true }).waitFor();

    // The first local run ends; the queued one begins by itself.
    await mock.set('api_get_summary', { value: { ...answer('completed', RUN, NOTES), meeting_id: 'm1' } });
    await tick(a, 2_000);
    const after = await calledTimes(a, 'api_process_transcript', 3);
    expect(after[2]).toMatchObject({ meetingId: 'm2', model: 'builtin-ai' });
    // m1 finished while another page was open: a toast with the minutes.
    const t = await toast(a, 'Notes ready');
    await t.getByText('Team sync · 10 min').waitFor();
  });

  it('"Notes ready" elsewhere offers "Open" until a session starts', async () => {
    const a = await openMeeting('/meeting-details?id=m1', {
      api_get_meetings: {
        value: [
          { id: 'm1', title: 'Team sync', created_at: '2026-03-02T08:30:00Z', duration_seconds: 720 },
          { id: 'm2', title: 'B', created_at: '2026-03-02T08:30:00Z' },
        ],
      },
    });
    const { page, mock } = a;
    await generate(a);
    await calledTimes(a, 'api_process_transcript', 1);
    await goTo(a, 'm2', 'B', answer('pending', RUN));
    await mock.set('api_get_summary', { value: answer('completed', RUN, NOTES) });
    await tick(a, 2_000);
    const ready = await toast(a, 'Notes ready');
    await ready.getByText('Team sync · 12 min').waitFor();
    await mock.set('api_get_summary', { value: answer('completed', RUN, NOTES) });
    await mock.set('api_get_meeting_metadata', { value: meetingRecord('m1', 'Team sync') });
    await ready.getByRole('button', { name: 'Open' }).click();
    await expect.poll(() => page.evaluate(() => location.search)).toBe('?id=m1');
    await page.getByTestId('meeting-title').getByText('Team sync').waitFor();
    await tick(a, 500);
    expect(await page.locator(LIVE_TOAST).filter({ hasText: 'Notes ready' }).count()).toBe(0);

    // A second finished run, then a session starts: the offer goes.
    await goTo(a, 'm2', 'B', idle);
    await mock.set('api_get_summary', { value: { ...idle, meeting_id: 'm2' } });
    await generate(a);
    await calledTimes(a, 'api_process_transcript', 2);
    await goTo(a, 'm3', 'C', idle);
    await mock.set('api_get_summary', { value: { ...answer('completed', RUN, { ...NOTES, MeetingName: 'B notes' }), meeting_id: 'm2' } });
    await tick(a, 2_000);
    const second = await toast(a, 'B notes');
    await second.getByRole('button', { name: 'Open' }).waitFor();
    await mock.emit('recording-started');
    await tick(a, 500);
    await expect.poll(() => page.locator(LIVE_TOAST).filter({ hasText: 'Notes ready' }).count()).toBe(0);
  });

  it('stops a queued run without asking the back end', async () => {
    const a = await openMeeting('/meeting-details?id=m1', {
      api_get_meetings: { value: [{ id: 'm1', title: 'A', created_at: '2026-03-02T08:30:00Z' }, { id: 'm2', title: 'B', created_at: '2026-03-02T08:30:00Z' }] },
    });
    const { page, mock } = a;
    await generate(a);
    await calledTimes(a, 'api_process_transcript', 1);
    await goTo(a, 'm2', 'B', answer('pending', RUN));
    await generate(a);
    await page.getByRole('status').filter({ hasText: 'Queued' }).waitFor();
    await page.getByRole('button', { name: 'Stop' }).click();
    await toast(a, 'Notes stopped');
    await page.getByTestId('notes-empty').waitFor();
    expect(await mock.calls('api_cancel_summary')).toEqual([]);
    expect((await mock.calls('api_process_transcript')).length).toBe(1);
  });

  it('sends a system notification when notes finish in an unfocused window', async () => {
    const a = await openMeeting('/meeting-details?id=m1', { 'plugin:window|is_focused': { value: false } });
    const { mock } = a;
    await generate(a);
    await calledTimes(a, 'api_process_transcript', 1);
    await mock.set('api_get_summary', { value: answer('completed', RUN, NOTES) });
    await tick(a, 2_000);
    await expect.poll(() => mock.calls('show_notification')).toEqual([
      {
        notification: {
          id: null,
          title: 'Notes ready',
          body: 'Your notes are ready.',
          notification_type: 'TranscriptionComplete',
          priority: 'Normal',
          timeout: 'Default',
          icon: null,
          sound: false,
          actions: [],
        },
      },
    ]);
  });

  it('adopts a run the back end reports as pending after a reload', async () => {
    const a = await openMeeting('/meeting-details?id=m1', {
      api_get_summary: { value: { ...answer('pending', RUN), provider: 'nearai' } },
    });
    const { page, mock } = a;
    await page.getByRole('status').filter({ hasText: 'Writing your notes' }).waitFor();
    await page.getByText('Private cloud', { exact: true }).waitFor();
    await mock.set('api_get_summary', { value: answer('completed', RUN, NOTES) });
    await tick(a, 2_000);
    await page.getByRole('status').filter({ hasText: 'Notes ready' }).waitFor();
    expect(await mock.calls('api_process_transcript')).toEqual([]);
  });
});

describe('private cloud confirmation', () => {
  it('keeps "Generate notes" off until the private cloud is verified; a failed stage stops the rest', async () => {
    const a = await openMeeting('/meeting-details?id=m1', {
      nearai_list_models: { value: [{ id: 'cloud-large' }] },
      nearai_verify_model: { hold: true },
      api_get_api_key: { value: 'nk-stored' },
    });
    const { page, mock } = a;
    await page.getByTestId('notes-empty').getByRole('button', { name: 'Generate notes' }).click();
    const dialog = page.getByRole('dialog');
    const confirm = dialog.getByRole('button', { name: 'Generate notes' });
    await dialog.getByRole('radio', { name: /Private cloud/ }).click();
    await dialog.getByRole('button', { name: 'Private cloud: Checking. Details' }).waitFor();
    expect(await confirm.isDisabled()).toBe(true);
    await tick(a, 700);
    await expect.poll(() => mock.heldCount('nearai_verify_model')).toBe(1);
    await mock.emit('nearai-verification-progress', { model: 'cloud-large', stage: 'deploy' });
    await mock.resolve('nearai_verify_model', { failedStage: 'deploy', error: 'the deployment log did not replay' });
    await tick(a, 1);
    await expect.poll(() => confirm.isDisabled()).toBe(true);

    await dialog.getByRole('button', { name: /^Private cloud: .*Details$/ }).click();
    await page.getByRole('button', { name: 'Technical report' }).click();
    const report = page.getByRole('dialog', { name: 'Trusted Execution Environment (TEE) Report' });
    await expect.poll(async () => {
      await tick(a, 100);
      return report.count();
    }).toBe(1);
    await report.getByText('Not verified', { exact: true }).waitFor();
    for (const stage of ['connect', 'model', 'hardware', 'binding', 'software'])
      expect(await report.locator(`[data-stage="${stage}"]`).getAttribute('data-status')).toBe('passed');
    const deploy = report.locator('[data-stage="deploy"]');
    expect(await deploy.getAttribute('data-status')).toBe('failed');
    await deploy.getByText('the deployment log did not replay').waitFor();
    for (const stage of ['weights', 'gpu']) {
      const row = report.locator(`[data-stage="${stage}"]`);
      expect(await row.getAttribute('data-status')).toBe('skipped');
      await row.getByText('Not checked').waitFor();
    }

    // Verified on a second try: the confirmation opens up.
    await mock.set('nearai_verify_model', { value: { report: { host: 'cloud.example', skippedStages: [], advisoryIds: [] } } });
    await report.getByRole('button', { name: 'Verify again' }).click();
    await report.getByText('TEE verified').waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => confirm.isDisabled()).toBe(false);
  });
});

describe('private cloud key and list', () => {
  const CLOUD: Record<string, MockAnswer> = {
    api_get_model_config: { value: { provider: 'builtin-ai', model: 'qwen3.5:2b', whisperModel: 'large-v3', ollamaEndpoint: null } },
    nearai_list_models: { value: [{ id: 'cloud-large' }] },
    nearai_verify_model: { value: { report: { host: 'cloud.example', skippedStages: [], advisoryIds: [] } } },
    api_save_model_config: { value: null },
  };

  it('says a missing private cloud key before a run, takes one in the model view and keeps the default model', async () => {
    const a = await openMeeting('/meeting-details?id=m1', CLOUD);
    const { page, mock } = a;
    await page.getByTestId('notes-empty').getByRole('button', { name: 'Generate notes' }).click();
    const dialog = page.getByRole('dialog');
    const confirm = dialog.getByRole('button', { name: 'Generate notes' });
    await dialog.getByRole('radio', { name: /Private cloud/ }).click();
    await tick(a, 700);
    await dialog.getByRole('button', { name: 'Private cloud: Verified. Details' }).waitFor();
    const missing = dialog.getByTestId('cloud-key-missing');
    await missing.getByText('The private cloud needs an API key before it can write notes.').waitFor();
    expect(await confirm.isDisabled()).toBe(true);
    await page.keyboard.press('Enter');
    expect(await mock.calls('api_process_transcript')).toEqual([]);

    await missing.getByRole('button', { name: 'Add API key' }).click();
    const key = dialog.getByRole('textbox', { name: 'API Key' });
    await expect.poll(() => key.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type('nk-typed-0003');
    await dialog.getByRole('button', { name: 'Done' }).click();
    // Stored with the private cloud, then the default notes model is put back.
    await expect.poll(() => mock.calls('api_save_model_config')).toEqual([
      { provider: 'nearai', model: 'cloud-large', whisperModel: 'large-v3', apiKey: 'nk-typed-0003', ollamaEndpoint: null },
      { provider: 'builtin-ai', model: 'qwen3.5:2b', whisperModel: 'large-v3', apiKey: null, ollamaEndpoint: null },
    ]);
    await confirm.waitFor();
    expect(await missing.count()).toBe(0);
    await tick(a, 700);
    await expect.poll(() => confirm.isDisabled()).toBe(false);
    await confirm.click();
    const [start] = await calledTimes(a, 'api_process_transcript', 1);
    expect(start).toMatchObject({ meetingId: 'm1', model: 'nearai', modelName: 'cloud-large' });
    expect(JSON.stringify(start)).not.toContain('nk-typed-0003');
    expect(await mock.calls('api_save_model_config')).toHaveLength(2);
  });

  it('a rewrite starts on the destination of the notes just written, not of those found at opening', async () => {
    const a = await openMeeting('/meeting-details?id=m1', {
      ...CLOUD,
      api_get_api_key: { value: 'nk-stored' },
      api_get_summary: { value: { ...answer('completed', RUN, NOTES), provider: 'builtin-ai', notes_provider: 'builtin-ai' } },
    });
    const { page, mock } = a;
    const dialog = page.getByRole('dialog');
    await page.getByRole('button', { name: 'Edit template' }).first().click();
    await dialog.getByRole('radio', { name: /This device/ }).and(page.locator('[aria-checked="true"]')).waitFor();
    await dialog.getByRole('radio', { name: /Private cloud/ }).click();
    await tick(a, 700);
    await dialog.getByRole('button', { name: 'Private cloud: Verified. Details' }).waitFor();
    await dialog.getByRole('button', { name: 'Rewrite notes' }).click();
    const [start] = await calledTimes(a, 'api_process_transcript', 1);
    expect(start).toMatchObject({ model: 'nearai', modelName: 'cloud-large' });
    await mock.set('api_get_summary', { value: { ...answer('completed', RUN, { markdown: '# Rewritten' }), provider: 'nearai', notes_provider: 'nearai' } });
    await tick(a, 2_000);
    await page.getByRole('status').filter({ hasText: 'Notes ready' }).waitFor();
    await tick(a, 900);
    await page.getByTestId('draft-banner').waitFor();
    await page.getByRole('button', { name: 'Edit template' }).first().click();
    await dialog.getByRole('radio', { name: /Private cloud/ }).and(page.locator('[aria-checked="true"]')).waitFor();
  });

  it('"Try again" asks for the private cloud list again when it had no model', async () => {
    const a = await openMeeting('/meeting-details?id=m1', {
      ...CLOUD,
      api_get_api_key: { value: 'nk-stored' },
      nearai_list_models: { sequence: [{ value: [] }, { value: [{ id: 'cloud-large' }] }] },
    });
    const { page, mock } = a;
    await page.getByTestId('notes-empty').getByRole('button', { name: 'Generate notes' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('radio', { name: /Private cloud/ }).click();
    await dialog.getByRole('button', { name: 'Private cloud: Unavailable. Details' }).waitFor();
    await dialog.getByText('No private cloud model').waitFor();
    await dialog.getByRole('button', { name: 'Try again' }).click();
    await expect.poll(async () => (await mock.calls('nearai_list_models')).length).toBe(2);
    await tick(a, 700);
    await dialog.getByRole('button', { name: 'Private cloud: Verified. Details' }).waitFor();
    await expect.poll(() => dialog.getByRole('button', { name: 'Generate notes' }).isDisabled()).toBe(false);
  });
});

describe('notes jobs in the rail', () => {
  it('shows notes being written away from Home, and stops them from its list', async () => {
    const a = await openMeeting();
    const { page, mock } = a;
    await generate(a);
    await calledTimes(a, 'api_process_transcript', 1);
    await mock.set('api_get_summary', { value: answer('pending', RUN) });
    const indicator = page.getByRole('button', { name: 'Notes: 1 note being written' });
    await indicator.waitFor();
    await page.getByRole('button', { name: 'Home' }).click();
    await page.getByTestId('idle-stage').waitFor();
    expect(await page.getByTestId('notes-jobs-indicator').count()).toBe(0);
    await page.getByRole('button', { name: 'All notes' }).click();
    await indicator.click();
    const list = page.getByRole('dialog');
    await list.getByText('Team sync').waitFor();
    await list.getByText('Writing notes…').waitFor();
    await list.getByRole('button', { name: 'Stop' }).click();
    await expect.poll(() => mock.calls('api_cancel_summary')).toEqual([{ meetingId: 'm1', processId: RUN }]);
  });
});
