export { ModelSettingsModal, type ModelSettingsModalProps } from './ModelSettingsModal';
export { ModelRow, type ModelRowProps } from './ModelRow';
export { BuiltinModelManager } from './BuiltinModelManager';
export { contextSize, defaultCloudPick, formatSize, readNearaiDefault, writeNearaiDefault, type BuiltinModel, type CloudModel, type RowStatus } from './logic';
