import { useState } from 'react';
import { participantNotice } from '@/state/participantNotice';
import { homeStrings as S } from '@/strings/home';
import { notify } from '@/ui/toast';

const NOTICE_ID = 'notify-participants';
const NOTICE_MS = 10_000;

function DontShowAgain() {
  const [checked, setChecked] = useState(false);
  return (
    <label className="mt-1.5 flex items-center gap-2 text-[13px]">
      <input
        type="checkbox"
        checked={checked}
        onChange={(e) => {
          const on = e.target.checked;
          setChecked(on);
          participantNotice.set(!on).catch((error) => console.error('[session] could not store the participant notice choice', error));
        }}
      />
      {S.dontShowAgain}
    </label>
  );
}

/** After a start: remind the user to tell the others, unless they asked not to be reminded. */
export async function showParticipantNotice(): Promise<void> {
  let show = true;
  try {
    show = await participantNotice.get();
  } catch (error) {
    console.warn('[session] could not read the participant notice choice', error);
  }
  if (!show) return;
  notify.info(S.notifyParticipants, {
    id: NOTICE_ID,
    duration: NOTICE_MS,
    closeButton: false,
    description: (
      <>
        <span>{S.notifyParticipantsDescription}</span>
        <DontShowAgain />
      </>
    ),
    action: { label: S.dismiss, onClick: () => notify.dismiss(NOTICE_ID) },
  });
}
