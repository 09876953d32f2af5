import { invoke } from '@/bridge';

export interface VaultStatus {
  exists: boolean;
  legacy_plaintext_exists: boolean;
  supported: boolean;
  restarted_by_lock: boolean;
  unlocked: boolean;
}

export const STATUS_TIMEOUT_MS = 10_000;
export const UNLOCK_FADE_MS = 200;

export const vault = {
  status: () => invoke<VaultStatus>('confidential_vault_status'),
  unlock: (passphrase: string) => invoke<null>('confidential_unlock_vault', { passphrase }),
  startNew: () => invoke<null>('confidential_start_new_vault'),
  windowPainted: () => invoke<null>('confidential_window_painted'),
  lock: () => invoke<null>('confidential_lock_vault'),
};
