// Binding of the shell's opener: links go to the system browser, folders to the file manager.
import { callBackend } from '../bridge';

export async function openUrl(url: string): Promise<void> {
  await callBackend('shell_open_url', { url });
}

export async function reveal(path: string): Promise<void> {
  await callBackend('shell_reveal', { path });
}
