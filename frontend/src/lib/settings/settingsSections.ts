// The sections of the settings panel, in their order, with the hints of the mobile overview.
import { markText } from '../shared/i18n';

export type SettingsSectionId = 'audio' | 'library' | 'sources' | 'appearance' | 'keys' | 'ai' | 'scrobble' | 'network' | 'devices' | 'about';

export interface SettingsSection {
	id: SettingsSectionId;
	label: string;
	/** Shown on the mobile overview; the keyboard section has none (it is desktop only). */
	hint?: string;
}

export const SETTINGS_SECTIONS: readonly SettingsSection[] = [
	{ id: 'audio', label: markText('Audio'), hint: markText('Equalizer, ReplayGain, Ausgabe, Sleep Timer, Crossfade') },
	{ id: 'library', label: markText('Bibliothek'), hint: markText('Speicherzugriff, Ordner, verschobene Dateien') },
	{ id: 'sources', label: markText('Quellen'), hint: markText('Subsonic, Jellyfin, Emby, Plex, LMS') },
	{ id: 'appearance', label: markText('Erscheinungsbild'), hint: markText('Theme, Sprache, Handy-Layout, Dichte, Schrift') },
	{ id: 'keys', label: markText('Tastatur') },
	{ id: 'ai', label: markText('KI'), hint: markText('Anbieter, API-Key, Modell') },
	{ id: 'scrobble', label: markText('Scrobbling'), hint: markText('ListenBrainz, Last.fm') },
	{ id: 'network', label: markText('Netzwerk'), hint: markText('Cast, Network Sinks, Server') },
	{ id: 'devices', label: markText('Geräte'), hint: markText('Gekoppelte Geräte, Fernbedienung') },
	{ id: 'about', label: markText('Über'), hint: markText('Version und Infos') }
];

/** The sections a platform offers: all ten on the desktop, no keyboard section on a phone. */
export const sectionsFor = (mobile: boolean) => (mobile ? SETTINGS_SECTIONS.filter((s) => s.id !== 'keys') : SETTINGS_SECTIONS);

/** The section the panel opens on: audio on the desktop, the overview (none) on a phone. */
export const initialSection = (mobile: boolean): SettingsSectionId | null => (mobile ? null : 'audio');
