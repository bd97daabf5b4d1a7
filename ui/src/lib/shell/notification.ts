// Binding of the shell's desktop notifications.
import { callBackend } from '../bridge';

export async function notify(title: string, body: string): Promise<void> {
  await callBackend('shell_notify', { title, body });
}
