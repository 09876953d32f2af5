// Every web-storage key and in-page window event of the front end, in one place.

export const LOCAL_KEYS = {
  idleLockMinutes: 'fennelstow.idle-lock-minutes',
  updateToastDismissed: 'updateToastDismissed',
  primaryLanguage: 'primaryLanguage',
  showConfidenceIndicator: 'showConfidenceIndicator',
  providerModelMap: 'providerModelMap',
  downloadingModels: 'downloading-models',
  nearaiDefaultModel: 'nearaiDefaultModel',
  summaryLanguageRecents: 'summaryLanguageRecents',
} as const;

export const summaryLanguageFallbackKey = (meetingId: string) => `summaryLanguageFallback:${meetingId}`;
export const detectedSummaryLanguageFallbackKey = (meetingId: string) => `detectedSummaryLanguageFallback:${meetingId}`;

export const SESSION_KEYS = {
  launchIntroPlayed: 'fennelstow.launch-intro-played',
  autoStartRecording: 'autoStartRecording',
} as const;

export const WINDOW_EVENTS = {
  startRecordingFromSidebar: 'start-recording-from-sidebar',
  idleLockChanged: 'fennelstow:idle-lock-changed',
  whisperDownloadCancelRequested: 'whisper-download-cancel-requested',
} as const;
