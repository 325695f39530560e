// Which page plays. Every browser tab on the loopback bridge runs the whole front end; if
// each played, one track's end would be recorded once per tab and every tab would start
// its own idea of the next track. The bridge lets one page at a time be the player; the
// others follow the engine and route any playback request through a take-over, so the
// page the user works in becomes the player.
//
// The desktop window needs none of this: its main window is the player, pop-outs are
// detached panels that forward to it.
import { writable, type Readable } from 'svelte/store';
import { callShell, inDesktopWindow, listen, pageId, type UnlistenFn } from '$lib/shared/ipc';
import type { PlayerStore } from '$lib/player/playerStore';
import type { PlaylistStore } from '$lib/playlist/playlistStore';
import { requestCrossfade, requestSeek, requestVolume } from '$lib/frame/panelWindows';
import { followHandedPlays, storeHandedPlay, takeHandedPlay } from '$lib/player/playHandOver';

export type Role = 'player' | 'follower';

interface ClaimAnswer {
	player?: unknown;
	page?: unknown;
}

const roleStore = writable<Role>('player');
/** This page's role; a page is the player until the bridge says otherwise. */
export const playerRole: Readable<Role> = { subscribe: roleStore.subscribe };
let current: Role = 'player';
const settledStore = writable(false);
/**
 * Whether the bridge has answered who plays: until then a tab that is about to follow counts
 * as the player too, and must not take over what the page that played before left running.
 */
export const playerRoleSettled: Readable<boolean> = { subscribe: settledStore.subscribe };

/** Whether this page plays and records: tray, media keys and remote commands act only here. */
export const isPlayerPage = (): boolean => current === 'player';

export interface RoleDeps {
	player: PlayerStore;
	playlist: PlaylistStore;
	/** Runs a transport command in this page once it is the player. */
	command(name: 'pause' | 'resume' | 'stop'): Promise<unknown>;
}

export interface PlayerRoleControl {
	/** Asks the bridge again (at start and after a reconnect). */
	claim(): Promise<void>;
	/** Takes the role from another page (with the playlist as the player left it); false when the bridge refused. */
	takeOver(): Promise<boolean>;
	/** The page goes (closed, reloaded): its open play is left to the page that plays next. */
	leave(): void;
	stop: UnlistenFn;
}

/**
 * Follows the bridge's choice of player for a main (not detached) page. Resolves once the
 * page knows its role.
 */
export async function startPlayerRole({ player, playlist, command }: RoleDeps): Promise<PlayerRoleControl> {
	function handOver(): void {
		const play = player.handOver();
		if (play) storeHandedPlay(play);
	}

	if (inDesktopWindow()) {
		// The main window always plays, but its page can still go while the engine plays on
		// (reloaded, or started again from its error screen): the play it timed goes
		// on in the page that comes next, as between tabs, and that page shows what the
		// engine holds, so that Play resumes a paused track.
		const play = takeHandedPlay();
		if (play) await player.adoptHandedPlay(play);
		else await player.resync();
		settledStore.set(true);
		return { claim: async () => {}, takeOver: async () => true, leave: handOver, stop: () => {} };
	}

	async function becomePlayer(catchUp: boolean): Promise<void> {
		if (current === 'player') return;
		current = 'player';
		player.setPanelPlaybackRouter(null);
		playlist.setPersistence(true);
		roleStore.set('player');
		// The page that played until now kept the playlist's position; this copy is stale.
		if (catchUp) await playlist.loadFromStorage();
		await player.resync();
	}

	function becomeFollower(): void {
		if (current === 'follower') return;
		current = 'follower';
		// The listening goes on in the engine: the page that took over times the rest of it.
		handOver();
		// The player's copy of the playlist is the saved one; a follower's would overwrite
		// its position with a stale one.
		void playlist.saveToStorage();
		playlist.setPersistence(false);
		player.setPanelPlaybackRouter({
			// A track chosen here keeps the playlist position the choice set.
			track: async (path) => {
				if (await ask(true, false)) await player.playTrack(path);
			},
			radio: async (url, stationName) => {
				if (await ask(true, false)) await player.playRadioStream(url, stationName);
			},
			command: async (name) => {
				if (await ask(true, true)) await command(name);
			},
			// The playing page seeks, as for a detached window: a seek changes no track, and the
			// play it times (a restart opens a new one) stays in its hands.
			seek: (seconds) => requestSeek(seconds),
			volume: (volume) => requestVolume(volume),
			crossfade: (seconds) => requestCrossfade(seconds)
		});
		roleStore.set('follower');
		void player.resync();
	}

	/** `catchUp`: on getting the role from another page, take the playlist as that page left it. */
	async function ask(take: boolean, catchUp = true): Promise<boolean> {
		const before = current;
		let answer: ClaimAnswer;
		try {
			answer = (await callShell<ClaimAnswer>('bridge:claim_player', { take })) ?? {};
		} catch (e) {
			console.error('Failed to claim the player:', e);
			return current === 'player';
		}
		if (answer.player === true) {
			await becomePlayer(catchUp && before === 'follower');
			await takeHandedOver();
		} else becomeFollower();
		return answer.player === true;
	}

	/** A play another page left is this page's to go on with, once it plays. */
	async function takeHandedOver(): Promise<void> {
		if (current !== 'player') return;
		const play = takeHandedPlay();
		if (play) await player.adoptHandedPlay(play);
	}


	const stopListening = await listen<{ page?: unknown }>('bridge:player-page', (e) => {
		const page = e.payload?.page;
		// This page's own claim is settled by its answer.
		if (page === pageId) return;
		if (page === null || page === undefined) void ask(false);
		else becomeFollower();
	});
	// A page that gives the player up after this one became it (a take-over) leaves its play a moment later.
	const stopFollowing = followHandedPlays(() => void takeHandedOver());
	await ask(false);
	settledStore.set(true);
	return {
		claim: () => ask(false).then(() => undefined),
		takeOver: () => ask(true),
		leave: () => {
			if (current === 'player') handOver();
		},
		stop: () => {
			stopListening();
			stopFollowing();
		}
	};
}

/** For tests: back to a fresh page's role. */
export function resetPlayerRole(): void {
	current = 'player';
	roleStore.set('player');
	settledStore.set(false);
}
