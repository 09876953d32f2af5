// The sidebar state that the home page and the lists share: the meetings list,
// the current meeting, the meeting-active flag and the new-session toggle.
// Search answers are numbered so that a slow answer to an older query never
// replaces a newer one.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { invoke } from '@/bridge';
import { sessionStore } from '@/lib/storage';
import { SESSION_KEYS, WINDOW_EVENTS } from '@/lib/storageKeys';
import type { MeetingEntry } from '@/recent/recentLogic';
import { isStartableStatus, useRecordingState } from '@/state/RecordingStateProvider';
import { homeStrings as S } from '@/strings/home';
import { notify } from '@/ui/toast';

export interface CurrentMeeting {
  id: string;
  title: string;
}

export const INTRO_MEETING: CurrentMeeting = { id: 'intro-call', title: '+ New Call' };

export interface SearchResult {
  id: string;
  title: string;
  matchContext: string;
  timestamp: string;
}

// Constants only: nothing connects to them; they stand where other pages look for them.
export const PROFILE_SERVICE_ADDRESS = 'http://127.0.0.1:5167';
export const TRANSCRIPT_STREAM_ADDRESS = 'ws://127.0.0.1:8178/stream';

export interface SidebarValue {
  searchResults: SearchResult[];
  isSearching: boolean;
  searchTranscripts(query: string): Promise<void>;
  serverAddress: string;
  transcriptServerAddress: string;
  meetings: MeetingEntry[];
  setMeetings(update: (meetings: MeetingEntry[]) => MeetingEntry[]): void;
  refetchMeetings(): Promise<void>;
  currentMeeting: CurrentMeeting;
  setCurrentMeeting(meeting: CurrentMeeting): void;
  isMeetingActive: boolean;
  setIsMeetingActive(active: boolean): void;
  handleRecordingToggle(): void;
}

export const SidebarContext = createContext<SidebarValue | null>(null);

export function SidebarProvider({ children }: { children: ReactNode }) {
  const [meetings, setMeetingsState] = useState<MeetingEntry[]>([]);
  const [currentMeeting, setCurrentMeeting] = useState<CurrentMeeting>(INTRO_MEETING);
  const [isMeetingActive, setIsMeetingActive] = useState(false);
  const { isRecording, status, completedMeetingId } = useRecordingState();
  const navigate = useNavigate();
  const location = useLocation();
  const request = useRef(0);
  const searchRequest = useRef(0);
  const [searchResults, setSearchResults] = useState<SearchResult[]>([]);
  const [isSearching, setIsSearching] = useState(false);

  const searchTranscripts = useCallback(async (query: string) => {
    const mine = ++searchRequest.current;
    if (!query.trim()) {
      setSearchResults([]);
      setIsSearching(false);
      return;
    }
    setIsSearching(true);
    let results: SearchResult[] = [];
    try {
      const answer = await invoke<SearchResult[] | null>('api_search_transcripts', { query });
      results = Array.isArray(answer) ? answer : [];
    } catch (error) {
      console.warn('[sidebar] search failed', error);
    }
    if (mine !== searchRequest.current) return;
    setSearchResults(results);
    setIsSearching(false);
  }, []);

  // Back to the new-call placeholder whenever Home is shown.
  useEffect(() => {
    if (location.pathname === '/') setCurrentMeeting(INTRO_MEETING);
  }, [location.pathname]);

  const refetchMeetings = useCallback(async () => {
    const mine = ++request.current;
    try {
      const list = await invoke<MeetingEntry[] | null>('api_get_meetings');
      if (mine === request.current) setMeetingsState(Array.isArray(list) ? list : []);
    } catch (error) {
      console.warn('[sidebar] could not list meetings', error);
      if (mine === request.current) setMeetingsState([]);
    }
  }, []);

  useEffect(() => {
    void refetchMeetings();
  }, [refetchMeetings]);

  const setMeetings = useCallback((update: (m: MeetingEntry[]) => MeetingEntry[]) => setMeetingsState(update), []);

  const onHome = location.pathname === '/' || location.pathname === '/index.html';
  const handleRecordingToggle = useCallback(() => {
    if (!isRecording && completedMeetingId) {
      if (!onHome) navigate('/');
      notify.info(S.finishLastFirst, { description: S.finishLastFirstDescription });
      return;
    }
    if (!isRecording && isStartableStatus(status)) {
      if (onHome) {
        window.dispatchEvent(new Event(WINDOW_EVENTS.startRecordingFromSidebar));
      } else {
        sessionStore.set(SESSION_KEYS.autoStartRecording, 'true');
        navigate('/');
      }
    }
  }, [isRecording, completedMeetingId, status, onHome, navigate]);

  const value = useMemo<SidebarValue>(
    () => ({
      searchResults,
      isSearching,
      searchTranscripts,
      serverAddress: PROFILE_SERVICE_ADDRESS,
      transcriptServerAddress: TRANSCRIPT_STREAM_ADDRESS,
      meetings,
      setMeetings,
      refetchMeetings,
      currentMeeting,
      setCurrentMeeting,
      isMeetingActive,
      setIsMeetingActive,
      handleRecordingToggle,
    }),
    [searchResults, isSearching, searchTranscripts, meetings, setMeetings, refetchMeetings, currentMeeting, isMeetingActive, handleRecordingToggle],
  );
  return <SidebarContext.Provider value={value}>{children}</SidebarContext.Provider>;
}

export function useSidebar(): SidebarValue {
  const value = useContext(SidebarContext);
  if (!value) throw new Error('useSidebar must be used within a SidebarProvider');
  return value;
}
