// Binding of the shell's native open dialog (the file dialog filters for .dll and .zip itself).
import { callBackend } from '../bridge';

export async function openDialog(kind: 'file' | 'folder', title: string): Promise<string | null> {
  const chosen = await callBackend<unknown>('shell_open_dialog', { kind, title });
  return typeof chosen === 'string' && chosen !== '' ? chosen : null;
}
