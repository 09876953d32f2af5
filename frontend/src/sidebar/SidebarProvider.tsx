// The sidebar state that the home page and the lists share: the meetings list,
// the current meeting, the meeting-active flag and the new-session toggle.
// Search and the rail's own state join it with the sidebar screens.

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

export interface SidebarValue {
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
      meetings,
      setMeetings,
      refetchMeetings,
      currentMeeting,
      setCurrentMeeting,
      isMeetingActive,
      setIsMeetingActive,
      handleRecordingToggle,
    }),
    [meetings, setMeetings, refetchMeetings, currentMeeting, isMeetingActive, handleRecordingToggle],
  );
  return <SidebarContext.Provider value={value}>{children}</SidebarContext.Provider>;
}

export function useSidebar(): SidebarValue {
  const value = useContext(SidebarContext);
  if (!value) throw new Error('useSidebar must be used within a SidebarProvider');
  return value;
}
