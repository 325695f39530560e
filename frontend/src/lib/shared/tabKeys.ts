// A row of tabs: one Tab stop (the chosen tab), Left and Right go to the tab beside it and
// round from the last to the first, Home and End to the first and last, and the tab
// reached is chosen at once, as a click on it would.

const STEPS: Record<string, number> = { ArrowRight: 1, ArrowLeft: -1 };

/** The tab a key moves to from `at` among `count` tabs, or null for other keys. */
export function tabTarget(key: string, at: number, count: number): number | null {
	if (count <= 0 || at < 0) return null;
	if (key === 'Home') return 0;
	if (key === 'End') return count - 1;
	if (!(key in STEPS)) return null;
	return (at + STEPS[key] + count) % count;
}

/** The keys of a tab list (`onkeydown` on the element with role "tablist"). */
export function onTabListKey(e: KeyboardEvent): void {
	const list = e.currentTarget as HTMLElement;
	const tabs = [...list.querySelectorAll<HTMLElement>('[role="tab"]:not([disabled])')];
	const to = tabTarget(e.key, tabs.indexOf(e.target as HTMLElement), tabs.length);
	if (to === null) return;
	e.preventDefault();
	e.stopPropagation();
	tabs[to].focus();
	tabs[to].click();
}

/**
 * A tab's attributes: whether it is the chosen one (the one Tab stop), and, with `panel`, its
 * id and the view it controls (`uid` the view's own id, `id` the tab's key).
 */
export function tabAttributes(chosen: boolean, panel?: { uid: string; id: string }) {
	const own = { role: 'tab', 'aria-selected': chosen, tabindex: chosen ? 0 : -1 };
	return panel ? { ...own, id: `${panel.uid}-tab-${panel.id}`, 'aria-controls': `${panel.uid}-view` } : own;
}

/** The attributes of the view below the tabs, tied to the chosen tab `chosen`. */
export const tabPanelAttributes = (uid: string, chosen: string) => ({ role: 'tabpanel', id: `${uid}-view`, 'aria-labelledby': `${uid}-tab-${chosen}` });
