/** The language of a new notes run: a code, or null for automatic. Never raises. */
export async function resolveSummaryLanguage(_meetingId: string): Promise<string | null> {
  return null;
}
