// The settings, the appearance choices among them.
export default {
	'Sprache': 'Language',
	'Darstellung': 'Appearance',
	'Near-Black + Lime · modern (Standard)': 'Near-black + lime · modern (default)',
	'Near-Black + Eisblau · ruhig': 'Near-black + ice blue · calm',
	'Near-Black + Bernstein · warm': 'Near-black + amber · warm',
	'Near-Black + Weiß · fast farblos': 'Near-black + white · almost colourless',
	'Grüne LED · konservativ': 'Green LED · conservative',
	'80er Komponenten-Stereo · moderat': "'80s component stereo · moderate",
	'passt zum Logo · mutig': 'matches the logo · bold',
	'XP Luna + iMac G3 · mutig': 'XP Luna + iMac G3 · bold',
	'Pure Mono · sehr mutig': 'Pure mono · very bold',
	'Einstellung konnte nicht gespeichert werden: {error}': 'The setting could not be saved: {error}'
} satisfies Record<string, string>;
