// The notes model chooser. Contract:
// - Edits the shared notes configuration (ConfigProvider's when present, else
//   `modelConfig`/`setModelConfig`) and hands the result to `onSave`; the
//   caller stores it (api_save_model_config, "model-config-updated").
// - Full form: destination "This device" (built-in models, downloaded,
//   cancelled and deleted here) or "Private cloud" (verified models), plus
//   the controls of an older stored provider. `modelOnly`: only the list of
//   the current provider, and saving leaves `providerModelMap` alone.
// - `layout` "dialog" bounds the list's height for use inside a dialog.
import type { ReactNode } from 'react';
import type { ModelConfig } from '@/state/types';

export interface ModelSettingsModalProps {
  modelConfig?: ModelConfig;
  setModelConfig?: (next: ModelConfig | ((current: ModelConfig) => ModelConfig)) => void;
  onSave(config: ModelConfig): void | Promise<void>;
  /** Skip reading the stored configuration at mount (the caller's is current). */
  skipInitialFetch?: boolean;
  layout?: 'inline' | 'dialog';
  saveLabel?: string;
  title?: string;
  titleIcon?: ReactNode;
  modelOnly?: boolean;
}

export function ModelSettingsModal(_props: ModelSettingsModalProps) {
  return null;
}
