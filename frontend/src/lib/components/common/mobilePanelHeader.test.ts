// The head of a full-screen panel on a phone as a screen reader meets it: its title, its
// action by name, and its row of tabs named after the panel with the chosen tab selected.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '$lib/shared/testing/fakeBridge';

let bridge: FakeBridge;
beforeEach(() => {
	bridge = installFakeBridge({ page: false });
});
afterEach(() => {
	bridge.uninstall();
	vi.restoreAllMocks();
});

async function header(layout: 'standard' | 'compact', props: Record<string, unknown>) {
	const { render } = await import('svelte/server');
	const { mobileLayout } = await import('$lib/frame/touchLayout');
	const { default: MobilePanelHeader } = await import('./MobilePanelHeader.svelte');
	mobileLayout.set(layout);
	return render(MobilePanelHeader, { props: { title: 'Statistik', ...props } as never }).body.replace(/<!--[^>]*-->/g, '');
}

describe('mobile panel header', () => {
	const tabs = [
		{ id: 'week', label: 'Woche' },
		{ id: 'month', label: 'Monat' }
	];

	it.each(['standard', 'compact'] as const)('names its tab list after the panel and selects the active tab (%s)', async (layout) => {
		const body = await header(layout, { tabs, active: 'month', onTab: () => {} });
		expect(/class="mobile-panel-header[^"]*\bcompact\b/.test(body)).toBe(layout === 'compact');
		const heading = /<h2[^>]*\sid="([^"]+)"[^>]*>Statistik<\/h2>/.exec(body);
		expect(heading).not.toBeNull();
		const list = /<div[^>]*role="tablist"[^>]*>/.exec(body)?.[0] ?? '';
		expect(list).toContain(`aria-labelledby="${heading![1]}"`);
		const selected = [...body.matchAll(/<button[^>]*role="tab"[^>]*aria-selected="(true|false)"[^>]*>\s*([^<]*?)\s*</g)].map((m) => [m[2], m[1]]);
		expect(selected).toEqual([
			['Woche', 'false'],
			['Monat', 'true']
		]);
	});

	// A tab tells which view it switches: without it a reader heard a tab list and found no panel.
	it('ties each tab to the view it switches when the panel names that view', async () => {
		const tied = await header('standard', { tabs, active: 'month', onTab: () => {}, view: 'stats7' });
		const attrs = [...tied.matchAll(/<button[^>]*role="tab"[^>]*>/g)].map((m) => [/\bid="([^"]*)"/.exec(m[0])?.[1], /aria-controls="([^"]*)"/.exec(m[0])?.[1]]);
		expect(attrs).toEqual([
			['stats7-tab-week', 'stats7-view'],
			['stats7-tab-month', 'stats7-view']
		]);
	});

	it('names an icon-only action by its label and shows a labelled one as text', async () => {
		const iconOnly = await header('standard', { action: { label: 'Mehr', icon: 'more-vertical', iconOnly: true, onClick: () => {} } });
		expect(iconOnly).toMatch(/<button[^>]*aria-label="Mehr"[^>]*title="Mehr"/);
		const text = await header('standard', { action: { label: 'Leeren', disabled: true, onClick: () => {} } });
		expect(text).toMatch(/<button[^>]*disabled[^>]*>\s*<span>Leeren<\/span>/);
		expect(text).not.toContain('role="tablist"');
	});
});
