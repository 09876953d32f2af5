export { ModelSettingsModal, type ModelSettingsModalProps } from './ModelSettingsModal';
