// Binding of the shell's desktop notifications.
import { callBackend } from '../bridge';

/** Resolves to whether the desktop was handed the notification. */
export async function notify(title: string, body: string): Promise<boolean> {
  return (await callBackend<unknown>('shell_notify', { title, body })) === true;
}
