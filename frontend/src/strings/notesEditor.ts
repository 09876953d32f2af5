// Texts of the notes view, exactly as the user sees them.
export const notesEditorStrings = {
  errorTitle: 'Error Generating Summary',
  errorHint: 'Please check your model configuration and API keys, or try again.',
  empty: 'No summary content available.',
  emptyHint: 'Try generating a new summary.',
  defaultSections: [
    ['Agenda', 'Agenda'],
    ['Decisions', 'Decisions'],
    ['ActionItems', 'Action Items'],
    ['ClosingRemarks', 'Closing Remarks'],
  ] as const,
} as const;
