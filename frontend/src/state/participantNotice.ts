// The participant-notice preference: key "show_recording_notification" of the
// store file "preferences.json". Absent or null reads as true.

import { shell } from '@/bridge';

export const participantNotice = {
  async get(): Promise<boolean> {
    const value = await shell.getShowRecordingNotification();
    return value !== false;
  },
  set: (value: boolean): Promise<void> => shell.setShowRecordingNotification(value),
};
