// The touch build's platform events in the main window: the system's back action closes
// the newest overlay and, with none left, sends the app to the background; a pairing link
// handed to the app goes to the devices panel's link handler.
import { handleBack as closeNewestOverlay } from '../shared/backStack';
import { invoke, listen, type UnlistenFn } from '../shared/ipc';

/** Sent by the mobile shell when the system's back action reaches the app. */
export const BACK_EVENT = 'app:back';
/** Sent by the mobile shell with {url} when the system opens a link to the app. */
export const LINK_EVENT = 'app:open-url';

export interface PlatformBackDeps {
	closeNewest?: () => boolean;
	toBackground?: () => Promise<unknown>;
	openLink?: (url: string) => Promise<unknown>;
}

const openPairLink = (url: string) => import('../settings/devicesPanel.svelte').then((m) => m.handlePairLink(url));

/** One back action: the newest overlay closes, else the app leaves the screen. */
export function platformBack(deps: PlatformBackDeps = {}): void {
	if ((deps.closeNewest ?? closeNewestOverlay)()) return;
	(deps.toBackground ?? (() => invoke('app_move_to_background')))().catch(() => {});
}

/** Listens to both events; the result stops listening. */
export async function listenPlatformEvents(deps: PlatformBackDeps = {}): Promise<UnlistenFn> {
	const stopBack = await listen(BACK_EVENT, () => platformBack(deps));
	const stopLink = await listen<{ url?: unknown }>(LINK_EVENT, (e) => {
		const url = e.payload && typeof e.payload.url === 'string' ? e.payload.url : null;
		if (url) void (deps.openLink ?? openPairLink)(url).catch((err) => console.error('Failed to handle link:', err));
	});
	return () => {
		stopBack();
		stopLink();
	};
}
