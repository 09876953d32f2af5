import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router';
import '@/bridge';
import { RootLayout } from '@/shell/RootLayout';
import './styles/index.css';

async function start() {
  if (import.meta.env.DEV && !window.__FENNELSTOW__) {
    const { installDevHost } = await import('./dev/devHost');
    installDevHost();
  }
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <BrowserRouter>
        <RootLayout />
      </BrowserRouter>
    </StrictMode>,
  );
}

void start();
