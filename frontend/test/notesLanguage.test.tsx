import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { LanguagePicker, normalizeLanguage, resolveSummaryLanguage, useMeetingNotesLanguage } from '@/notesLanguage';
import { addRecent, readRecents, saveMeetingLanguage } from '@/notesLanguage/summaryLanguage';
import { notify } from '@/ui/toast';
import { installHost } from './fakeHost';

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

afterEach(() => localStorage.clear());

describe('notes language', () => {
  it.each([
    ['EN_us', 'en'],
    ['pt-BR', 'pt'],
    ['zh_TW', 'zh-tw'],
    ['ZH-TW', 'zh-tw'],
    ['xx', null],
    [null, null],
    ['', null],
  ])('normalises %s to %s', (input, out) => expect(normalizeLanguage(input)).toBe(out));

  it('three quick choices while the first save is in flight send the first and the last', async () => {
    const first = deferred<unknown>();
    let n = 0;
    const host = installHost({
      api_get_meeting_summary_language: () => ({ language: null, storage: 'metadata' }),
      api_save_meeting_summary_language: (a) => (n++ === 0 ? first.promise : { language: a.summaryLanguage, storage: 'metadata' }),
    });
    const { result } = renderHook(() => useMeetingNotesLanguage('m1'));
    await act(async () => {});
    act(() => result.current.choose('de'));
    act(() => result.current.choose('fr'));
    act(() => result.current.choose('ja'));
    expect(result.current.label).toBe('Japanese');
    await act(async () => first.resolve({ language: 'de', storage: 'metadata' }));
    await act(async () => {});
    expect(host.callsOf('api_save_meeting_summary_language').map((a) => a.summaryLanguage)).toEqual(['de', 'ja']);
    expect(result.current.value).toBe('ja');
    expect(readRecents()).toEqual(['ja']);
  });

  it('a failed save of the latest choice rolls back with an error notice', async () => {
    installHost({
      api_get_meeting_summary_language: () => ({ language: 'fr', storage: 'metadata' }),
      api_save_meeting_summary_language: () => Promise.reject('disk full'),
    });
    const error = vi.spyOn(notify, 'error').mockReturnValue('n');
    const { result } = renderHook(() => useMeetingNotesLanguage('m1'));
    await act(async () => {});
    expect(result.current.value).toBe('fr');
    await act(async () => result.current.choose('de'));
    await act(async () => {});
    expect(error).toHaveBeenCalledWith('Failed to save the notes language');
    expect(result.current.value).toBe('fr');
  });

  it('keeps a local-fallback choice on this device and drops it once metadata holds it', async () => {
    let storage = 'local_fallback';
    installHost({ api_save_meeting_summary_language: () => ({ language: null, storage }) });
    expect(await saveMeetingLanguage('m9', 'de')).toEqual({ language: 'de', storage: 'local_fallback' });
    expect(localStorage.getItem('summaryLanguageFallback:m9')).toBe('de');
    storage = 'metadata';
    expect(await saveMeetingLanguage('m9', 'de')).toEqual({ language: 'de', storage: 'metadata' });
    expect(localStorage.getItem('summaryLanguageFallback:m9')).toBeNull();
  });

  it('a tie warns and still answers', async () => {
    installHost({
      api_get_meeting_summary_language: () => ({ language: null, storage: 'metadata' }),
      api_get_meeting_detected_summary_language: () => ({ language: null, storage: 'metadata' }),
      api_detect_transcript_summary_language: () => ({ language: 'en', reason: 'tie' }),
      api_save_meeting_detected_summary_language: (a) => ({ language: a.detectedSummaryLanguage, storage: 'metadata' }),
    });
    const warning = vi.spyOn(notify, 'warning').mockReturnValue('n');
    expect(await resolveSummaryLanguage('m1')).toBe('en');
    expect(warning).toHaveBeenCalledWith('Bilingual transcript detected', {
      description: 'Pick a summary language manually if Auto chooses the wrong fallback.',
    });
  });

  it('recents hold five codes, newest first, without repeats', () => {
    for (const c of ['en', 'de', 'fr', 'ja', 'ko', 'de', 'it']) addRecent(c);
    expect(readRecents()).toEqual(['it', 'de', 'ko', 'ja', 'fr']);
  });

  it('the picker keeps Auto for "aut" and finds German by its code', () => {
    const onChange = vi.fn();
    render(<LanguagePicker value="de" onChange={onChange} onClose={() => {}} autoSubtitle="Uses dominant transcript language" />);
    const search = screen.getByPlaceholderText('Search language...');
    expect(document.activeElement).toBe(search);
    fireEvent.change(search, { target: { value: 'aut' } });
    expect(screen.getByText('Auto')).toBeTruthy();
    fireEvent.change(search, { target: { value: 'de' } });
    const german = screen.getByRole('button', { name: /German \(de\)/ });
    expect(german.getAttribute('aria-pressed')).toBe('true');
    fireEvent.change(search, { target: { value: 'zzz' } });
    expect(screen.getByText('No matches')).toBeTruthy();
  });
});
