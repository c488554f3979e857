// Shared building blocks for the pages.

export { Button, type ButtonVariant } from './Button';
export { CommandView } from './CommandView';
export { DateField } from './DateField';
export { ConfirmDialog } from './ConfirmDialog';
export { Dialog } from './Dialog';
export { AreaField, FormField, revealField, SecretField, SelectField, TextField, type FieldControl, type SelectOption } from './FormField';
export { EditorFooter, useDiscardGuard, useGuardedDraft } from './DiscardGuard';
export { Icon, type IconName } from './Icon';
export { PageHeader } from './PageHeader';
export { EmptyState, ErrorState, LoadingState, NotAvailableState } from './States';
export { StatusBadge, statusLabel, statusTone, type StatusTone } from './StatusBadge';
export { Switch } from './Switch';
export { TextArea, TextInput } from './TextInput';
export { toast, ToastViewport } from './Toast';

export { RecordList, type RecordRow } from './RecordList';
