// Files dropped from the file manager: onto the player they replace the playlist and play,
// onto the playlist they are added. Folders (and anything that is not an audio file) are
// scanned for tracks first. One drop is handled at a time.
import { AUDIO_EXTENSIONS } from '$lib/shared/audioFiles';
import { mapInBatches } from '$lib/shared/batches';
import { writable, type Readable } from 'svelte/store';
import { errorText, invoke } from '$lib/shared/ipc';
import { translate, translateBackend } from '$lib/shared/i18n';
import { toast } from '$lib/shared/toast';
import { extensionOf, stemOf } from '$lib/shared/listHelpers';
import { playerStore as defaultPlayer, type PlayerStore } from '$lib/player/playerStore';
import { announcedRefusal } from '$lib/player/transport';
import { playlistStore as defaultPlaylist, type PlaylistStore } from '$lib/playlist/playlistStore';
import { bareTrack, type Track, type TrackMetadata } from '$lib/shared/track';
import type { DragDropEvent } from '$lib/shared/window';

const AUDIO_FILES: ReadonlySet<string> = new Set(AUDIO_EXTENSIONS);
const METADATA_BATCH = 50;

export type DropZone = 'replace' | 'add';

export interface Rect {
	left: number;
	top: number;
	right: number;
	bottom: number;
}
const inside = (r: Rect | null, x: number, y: number) => r !== null && x >= r.left && x < r.right && y >= r.top && y < r.bottom;

/**
 * The zone of a shell drop position (physical pixels of the content). Which divisor makes
 * it logical is not told, so the display scale, 1 and 2 are tried in turn.
 */
export function zoneAtPhysical(x: number, y: number, scale: number, player: Rect | null, playlist: Rect | null): DropZone {
	for (const d of [scale || 1, 1, 2]) {
		const lx = x / d;
		const ly = y / d;
		if (inside(playlist, lx, ly)) return 'add';
		if (inside(player, lx, ly)) return 'replace';
	}
	return playlist ? 'add' : 'replace';
}

/** The zone of a page drag position (logical): above the player's bottom edge it is the player's. */
export function zoneAtPage(y: number, player: Rect | null, playlist: Rect | null): DropZone {
	if (player && y < player.bottom) return 'replace';
	return playlist ? 'add' : 'replace';
}

export interface DropAreas {
	player: Rect | null;
	/** Null while the playlist is not shown. */
	playlist: Rect | null;
}

/**
 * The drop areas of a window: the main window's player and (when shown) playlist; a panel
 * window of its own for the playlist is all playlist, so files dropped on it are added there;
 * any other panel window holds neither.
 */
export function windowDropAreas(
	panel: string | null,
	parts: { player: Rect | null; playlist: Rect | null; playlistVisible: boolean; panelBody: Rect | null }
): DropAreas {
	if (panel === 'playlist') return { player: null, playlist: parts.panelBody };
	if (panel !== null) return { player: null, playlist: null };
	return { player: parts.player, playlist: parts.playlistVisible ? parts.playlist : null };
}

/**
 * Follows the shell's drag events over the window. The zone of an event waits for the
 * display scale; an "over" answered after a later leave or drop shows no overlay, or the
 * overlay would stay on after the files left the window.
 */
export function followShellDrags(drops: FileDrop, scale: () => Promise<number>, areas: () => DropAreas) {
	let latest = 0;
	return async (ev: DragDropEvent): Promise<void> => {
		const mine = ++latest;
		if (ev.type === 'leave') return drops.hover(null);
		const s = (await scale().catch(() => 1)) || 1;
		const { player, playlist } = areas();
		const zone = zoneAtPhysical(ev.position.x, ev.position.y, s, player, playlist);
		if (ev.type === 'drop') void drops.drop(ev.paths, zone);
		else if (mine === latest) drops.hover(zone);
	};
}

export function placeholderTrack(path: string): TrackMetadata {
	return bareTrack(path, { title: stemOf(path) });
}

export interface DropDeps {
	player?: PlayerStore;
	playlist?: PlaylistStore;
}

export function createFileDrop(deps: DropDeps = {}) {
	const player = deps.player ?? defaultPlayer;
	const playlist = deps.playlist ?? defaultPlaylist;
	const zone = writable<DropZone | null>(null);
	let busy = false;

	/** Audio files as they are; everything else scanned as a folder, in drop order. */
	async function expand(paths: readonly string[]): Promise<string[]> {
		const out: string[] = [];
		for (const p of paths) {
			if (AUDIO_FILES.has(extensionOf(p))) {
				out.push(p);
				continue;
			}
			try {
				const found = (await invoke<TrackMetadata[]>('scan_folder', { path: p })) ?? [];
				for (const t of found) out.push(t.path);
			} catch (e) {
				console.error('Failed to scan folder:', e);
				// A folder dropped from a share gone away or one that may not be read adds
				// nothing: said, as the settings say a folder scan that failed, or the drop did
				// nothing in view.
				toast.error(translate('Ordner-Scan fehlgeschlagen: {error}', { error: translateBackend(errorText(e)) }));
			}
		}
		return out;
	}

	/** Metadata for every path, fifty calls at a time; an unreadable file gets a placeholder. */
	function readMetadata(paths: readonly string[]): Promise<Track[]> {
		return mapInBatches(paths, METADATA_BATCH, (path) =>
			invoke<TrackMetadata>('get_metadata', { path }).then((m): Track => ({ ...m, path }), () => placeholderTrack(path))
		);
	}

	async function replaceAndPlay(paths: string[]): Promise<void> {
		playlist.clear();
		const tracks = await readMetadata(paths);
		playlist.addTracks(tracks);
		const list = playlist.getState().tracks;
		for (const t of tracks) {
			try {
				await player.playTrack(t.path);
				const at = list.findIndex((x) => x.path === t.path);
				if (at >= 0) playlist.setCurrentIndex(at);
				return;
			} catch (e) {
				console.warn('[DragDrop] cannot play, skipping:', t.path, e);
				// Named as the list names a file it passes over: a drop of files that are gone
				// or broken would otherwise just leave the player silent.
				announcedRefusal(e, t.path);
			}
		}
	}

	async function add(paths: string[]): Promise<void> {
		const before = playlist.getState();
		const wasEmpty = before.tracks.length === 0;
		playlist.addTracks(await readMetadata(paths));
		const after = playlist.getState();
		if (wasEmpty && after.currentIndex < 0 && after.tracks.length > 0) playlist.setCurrentIndex(0);
	}

	/** Handles one drop; a drop while another is handled is ignored. */
	async function drop(paths: readonly string[], target: DropZone): Promise<void> {
		zone.set(null);
		if (busy) return;
		busy = true;
		try {
			const files = await expand(paths);
			if (files.length === 0) return;
			if (target === 'replace') await replaceAndPlay(files);
			else await add(files);
		} finally {
			busy = false;
		}
	}

	return {
		/** The zone whose overlay shows while files are dragged over the window. */
		zone: { subscribe: zone.subscribe } as Readable<DropZone | null>,
		hover: (z: DropZone | null) => zone.set(z),
		drop
	};
}

export type FileDrop = ReturnType<typeof createFileDrop>;
