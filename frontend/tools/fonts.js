import { fileURLToPath } from 'node:url';

// The sixteen font files of the bundle: where each comes from (an npm font package) and
// the name it is served under in /fonts/.
export const FONT_FILES = [
	['@fontsource-variable/inter', 'inter-latin-wght-normal.woff2', 'Inter-var-latin.woff2'],
	['@fontsource-variable/inter', 'inter-latin-ext-wght-normal.woff2', 'Inter-var-latin-ext.woff2'],
	['@fontsource-variable/jetbrains-mono', 'jetbrains-mono-latin-wght-normal.woff2', 'JetBrainsMono-var-latin.woff2'],
	['@fontsource-variable/jetbrains-mono', 'jetbrains-mono-latin-ext-wght-normal.woff2', 'JetBrainsMono-var-latin-ext.woff2'],
	['@fontsource-variable/space-grotesk', 'space-grotesk-latin-wght-normal.woff2', 'SpaceGrotesk-var-latin.woff2'],
	['@fontsource-variable/space-grotesk', 'space-grotesk-latin-ext-wght-normal.woff2', 'SpaceGrotesk-var-latin-ext.woff2'],
	['@fontsource/vt323', 'vt323-latin-400-normal.woff2', 'VT323-400-latin.woff2'],
	['@fontsource/vt323', 'vt323-latin-ext-400-normal.woff2', 'VT323-400-latin-ext.woff2'],
	['@fontsource-variable/ibm-plex-sans', 'ibm-plex-sans-latin-wght-normal.woff2', 'IBMPlexSans-var-latin.woff2'],
	['@fontsource-variable/ibm-plex-sans', 'ibm-plex-sans-latin-ext-wght-normal.woff2', 'IBMPlexSans-var-latin-ext.woff2'],
	['@fontsource/ibm-plex-mono', 'ibm-plex-mono-latin-400-normal.woff2', 'IBMPlexMono-400-latin.woff2'],
	['@fontsource/ibm-plex-mono', 'ibm-plex-mono-latin-ext-400-normal.woff2', 'IBMPlexMono-400-latin-ext.woff2'],
	['@fontsource/ibm-plex-mono', 'ibm-plex-mono-latin-500-normal.woff2', 'IBMPlexMono-500-latin.woff2'],
	['@fontsource/ibm-plex-mono', 'ibm-plex-mono-latin-ext-500-normal.woff2', 'IBMPlexMono-500-latin-ext.woff2'],
	['@fontsource/ibm-plex-mono', 'ibm-plex-mono-latin-600-normal.woff2', 'IBMPlexMono-600-latin.woff2'],
	['@fontsource/ibm-plex-mono', 'ibm-plex-mono-latin-ext-600-normal.woff2', 'IBMPlexMono-600-latin-ext.woff2']
];

/** Fonts kept in the repository (fonts/), with the file served and its licence. */
export const OWN_FONTS = [
	{ family: 'Mavelin Symbols', file: 'MavelinSymbols.woff2', license: 'Bitstream-Vera', licenseFile: 'LICENSE', repository: 'https://dejavu-fonts.github.io/' }
];

/** The font packages, for the licence list. */
export const FONT_PACKAGES = [...new Set(FONT_FILES.map(([pkg]) => pkg))];

/** Where the repository's own font files lie. */
export const ownFontDir = fileURLToPath(new URL('../fonts/', import.meta.url));
