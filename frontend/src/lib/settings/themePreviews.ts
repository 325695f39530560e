// The fixed colours of each theme's miniature in the theme picker. They are drawn from this
// table, not from the live style sheet, so every tile shows its own theme whatever is active.
import type { ThemeId } from '$lib/settings/appearance';

export interface ThemePreview {
	bg: string;
	/** The title bar's vertical gradient, top first. */
	titleBar: string;
	titleText: string;
	led: string;
	ledText: string;
	row: string;
	accent: string;
}

const NEAR_BLACK = { bg: '#0C0C0D', titleBar: 'linear-gradient(180deg, #1A1A1D, #131315)', titleText: '#F2F2F0', row: '#1A1A1D' };

export const THEME_PREVIEWS: Readonly<Record<ThemeId, ThemePreview>> = {
	tunecrest: { ...NEAR_BLACK, led: '#14180A', ledText: '#C8F751', accent: '#C8F751' },
	'tunecrest-ice': { ...NEAR_BLACK, led: '#08161B', ledText: '#6FD8F5', accent: '#6FD8F5' },
	'tunecrest-amber': { ...NEAR_BLACK, led: '#1A1204', ledText: '#FFB238', accent: '#FFB238' },
	'tunecrest-mono': { ...NEAR_BLACK, led: '#101012', ledText: '#E8E8E4', accent: '#E8E8E4' },
	classic: { bg: '#0d0d0d', titleBar: 'linear-gradient(180deg, #1d2d4a, #0e1a30)', titleText: '#cfd9ef', led: '#001a08', ledText: '#00ff66', row: '#262626', accent: '#00ff66' },
	amber: { bg: '#181210', titleBar: 'linear-gradient(180deg, #3a2a1c, #1f1610)', titleText: '#ffcc7a', led: '#1a0d00', ledText: '#ffaa1f', row: '#2e231c', accent: '#ff9a00' },
	synthwave: { bg: '#0a0420', titleBar: 'linear-gradient(180deg, #ff2d95, #7a1a8c 50%, #3a1080)', titleText: '#ffffff', led: '#0d0420', ledText: '#00e8ff', row: '#1d1140', accent: '#ff2d95' },
	aqua: { bg: '#cfe4f5', titleBar: 'linear-gradient(180deg, #3a8ce8, #1f5fb8)', titleText: '#ffffff', led: '#0a1e3c', ledText: '#7ad9ff', row: '#dde9f6', accent: '#1466c8' },
	matrix: { bg: '#000000', titleBar: 'linear-gradient(180deg, #0c3a1e, #041008)', titleText: '#39ff7a', led: '#000000', ledText: '#39ff7a', row: '#041008', accent: '#39ff7a' }
};
