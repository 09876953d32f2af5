export const TRANSCRIPT_GONE =
  'The transcript for this session is no longer in memory, so notes cannot be generated again. Transcripts are kept in memory only, never in your notebook. They’re cleared when you save your notes, discard the session, lock Fennelstow, or quit.';

export const notesJobsStrings = {
  alreadyWriting: 'Notes are already being written for this session.',
  transcriptGone: TRANSCRIPT_GONE,
  noLocalModel: 'No local model selected. Please select a model in settings.',
  localNotReady: 'The local model is not ready. Please check model settings.',
  validateFailed: 'Failed to validate summary model. Please check model settings.',
  notGenerated: 'Notes not generated',
  notGeneratedDescription: 'Identifying information was not sent.',
  alreadyStarting: 'Notes are already starting',
  alreadyStartingDescription: 'Answer the open confirmation, or wait for generation to begin.',
  confirmFallback: 'Could not confirm the scrub choice.',
  startFallback: 'Summary generation failed.',
  tooLong: 'Notes took longer than an hour and were stopped. Please try again or check your model settings.',
  pollFallback: 'Could not check on the notes.',
  noVisible: 'Summary generation completed without visible content. Please retry.',
  fallbackToast: 'Summary generated with fallback',
  fallbackDescription: 'English normalization failed, so the original sanitized summary was kept.',
  failedToast: (title: string) => `Couldn’t write notes for ${title}`,
  previousKept: ' Your previous notes were kept.',
  retry: 'Retry',
  stopped: 'Notes stopped',
  stoppedDescription: 'You can generate them any time while the transcript is in memory.',
  finishing: 'Notes are already finishing',
  finishingDescription: 'Waiting for the latest result.',
  stopFailed: 'Couldn’t stop the notes',
  stopFailedDescription: 'Generation is still running; waiting for its latest status.',
  ready: 'Notes ready',
  readyBody: 'Your notes are ready.',
  untitled: 'Untitled session',
  open: 'Open',
  queuedCancelledOne: 'Queued notes were cancelled',
  queuedCancelledMany: (n: number) => `${n} queued notes were cancelled`,
  queuedCancelledDescription: 'The app reloaded before they started. Generate them again from the note.',
} as const;

export const runFailedText = (isRegeneration: boolean) => `Summary ${isRegeneration ? 'regeneration' : 'generation'} failed.`;
