import { lazy, Suspense, useEffect } from 'react';
import { Route, Routes, useLocation, useNavigate } from 'react-router';
import { AllNotesPage } from '@/routes/AllNotes';
import { HomePage } from '@/routes/Home';
import { NotFoundPage } from '@/routes/NotFound';
import { SettingsPage } from '@/settings/SettingsPage';
import { normalizePath } from './paths';

// The meeting page brings the notes editor; the start-up bundle stays without it.
const MeetingDetailsPage = lazy(() => import('@/routes/MeetingDetails').then((m) => ({ default: m.MeetingDetailsPage })));

export function AppRoutes() {
  const location = useLocation();
  const navigate = useNavigate();
  const normal = normalizePath(location.pathname);

  useEffect(() => {
    if (normal !== location.pathname) navigate({ pathname: normal, search: location.search, hash: location.hash }, { replace: true });
  }, [normal, location.pathname, location.search, location.hash, navigate]);

  return (
    <Routes>
      <Route path="/" element={<HomePage />} />
      <Route path="/notes" element={<AllNotesPage />} />
      <Route path="/settings" element={<SettingsPage />} />
      <Route
        path="/meeting-details"
        element={
          <Suspense fallback={<div data-testid="meeting-details-page" className="h-full" />}>
            <MeetingDetailsPage />
          </Suspense>
        }
      />
      <Route path="/404" element={<NotFoundPage />} />
      <Route path="*" element={<HomePage />} />
    </Routes>
  );
}
