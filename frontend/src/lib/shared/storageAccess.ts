// What the mobile platform lets the program read. On the desktop every file the user can
// open is readable, so the checks there succeed at once.
import { writable, get, type Readable } from 'svelte/store';
import { confirm } from './confirm';
import { translate, translateBackend } from './i18n';
import { errorText, invoke } from './ipc';
import { isMobile } from './platform';
import { toast } from './toast';

export interface StorageStatus {
	audio: boolean;
	allFiles: boolean;
	allFilesDeclared: boolean;
	/** Folders granted one by one. */
	grants: string[];
}

const status = writable<StorageStatus | null>(null);
/** The last status read, or none. */
export const storageStatus: Readable<StorageStatus | null> = { subscribe: status.subscribe };

/** Reads the status again; a failed read counts as none. */
export async function refreshStorage(): Promise<StorageStatus | null> {
	let read: StorageStatus | null = null;
	try {
		const r = await invoke<Partial<StorageStatus> | null>('storage_status');
		if (r && typeof r === 'object') {
			read = {
				audio: r.audio === true,
				allFiles: r.allFiles === true,
				allFilesDeclared: r.allFilesDeclared === true,
				grants: Array.isArray(r.grants) ? r.grants.filter((g): g is string => typeof g === 'string') : []
			};
		}
	} catch {
		read = null;
	}
	status.set(read);
	return read;
}

/** The status as last read, read first when there is none yet. */
export async function currentStorageStatus(): Promise<StorageStatus | null> {
	return get(status) ?? (await refreshStorage());
}

function hasAccess(s: StorageStatus | null, path: string): boolean {
	if (!s) return false;
	if (s.allFiles) return true;
	return s.grants.some((g) => path === g || path.startsWith(g.endsWith('/') ? g : g + '/'));
}

/**
 * Whether the folder may be read, asking the user to grant it when not. `reason` is the
 * German sentence that tells why the folder is needed.
 */
export async function ensureFolderAccess(path: string, reason: string): Promise<boolean> {
	if (!isMobile()) return true;
	if (hasAccess(await refreshStorage(), path)) return true;
	const why = translate(reason);
	const yes = await confirm(
		translate(
			'{why} Android zeigt dazu gleich die Ordnerauswahl: „{path}" antippen und „Diesen Ordner verwenden" wählen.',
			{ why, path }
		),
		{ title: 'Ordner freigeben', confirmLabel: 'Freigeben' }
	);
	if (!yes) return false;
	try {
		await invoke('grant_folder', { path });
	} catch (e) {
		console.error('grant_folder failed:', e);
		// The user said yes: without a word the export or edit they asked for just did not happen.
		toast.error(translateBackend(errorText(e)));
	}
	return hasAccess(await refreshStorage(), path);
}
