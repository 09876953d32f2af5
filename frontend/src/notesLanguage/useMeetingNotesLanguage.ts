// The meeting page's language control. Stale answers are recognised by
// version and meeting id; one save runs at a time and the last choice wins,
// so quick choices send the first and the last, never the ones between.

import { useCallback, useEffect, useRef, useState } from 'react';
import { notesLanguageStrings as S } from '@/strings/notesLanguage';
import { notify } from '@/ui/toast';
import { languageLabel } from './languages';
import { addRecent, loadMeetingLanguage, saveMeetingLanguage, type LanguageStorage } from './summaryLanguage';

export interface MeetingNotesLanguage {
  /** Code, or null for "Auto". */
  value: string | null;
  /** The language's label, or "Auto". */
  label: string;
  storage: LanguageStorage;
  /** "Saved on this device" when the choice lives on this device, else null. */
  hint: string | null;
  /** The subtitle of "Auto" in the picker. */
  autoSubtitle: string;
  choose(code: string | null): void;
}

interface PendingSave {
  version: number;
  meetingId: string;
  language: string | null;
  previous: { language: string | null; storage: LanguageStorage };
}

export function useMeetingNotesLanguage(meetingId: string | null): MeetingNotesLanguage {
  const [value, setValue] = useState<string | null>(null);
  const [storage, setStorage] = useState<LanguageStorage>('metadata');
  const shown = useRef({ meetingId, value, storage });
  shown.current = { meetingId, value, storage };
  const loadVersion = useRef(0);
  const saveVersion = useRef(0);
  const pending = useRef<PendingSave | null>(null);
  const saving = useRef(false);

  useEffect(() => {
    const version = ++loadVersion.current;
    setValue(null);
    setStorage('metadata');
    if (!meetingId) return;
    const current = () => loadVersion.current === version && shown.current.meetingId === meetingId;
    loadMeetingLanguage(meetingId).then(
      (answer) => {
        if (!current()) return;
        setValue(answer.language);
        setStorage(answer.storage);
      },
      (e) => {
        if (!current()) return;
        console.error('[notes language] could not load', e);
        notify.warning(S.loadFailed, { description: S.loadFailedDescription });
        setValue(null);
      },
    );
    return () => {
      loadVersion.current++;
    };
  }, [meetingId]);

  const runSaves = useCallback(async () => {
    if (saving.current) return;
    saving.current = true;
    try {
      while (pending.current) {
        const job = pending.current;
        pending.current = null;
        const latest = () => saveVersion.current === job.version && shown.current.meetingId === job.meetingId;
        try {
          const answer = await saveMeetingLanguage(job.meetingId, job.language);
          if (!latest()) continue;
          setValue(answer.language);
          setStorage(answer.storage);
          if (answer.storage === 'local_fallback') notify.info(S.savedLocally, { description: S.savedLocallyDescription });
          if (job.language) addRecent(job.language);
        } catch (e) {
          if (!latest()) {
            console.error('[notes language] an older save failed', e);
            continue;
          }
          notify.error(S.saveFailed);
          setValue(job.previous.language);
          setStorage(job.previous.storage);
        }
      }
    } finally {
      saving.current = false;
    }
  }, []);

  const choose = useCallback(
    (code: string | null) => {
      if (!meetingId) return;
      loadVersion.current++;
      const previous = { language: shown.current.value, storage: shown.current.storage };
      pending.current = { version: ++saveVersion.current, meetingId, language: code, previous };
      setValue(code);
      void runSaves();
    },
    [meetingId, runSaves],
  );

  const local = storage === 'local_fallback';
  return {
    value,
    label: value ? languageLabel(value) : S.auto,
    storage,
    hint: local ? S.savedOnDevice : null,
    autoSubtitle: local ? S.autoSubtitleLocal : S.autoSubtitle,
    choose,
  };
}
