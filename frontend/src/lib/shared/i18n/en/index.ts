// The English table, merged from one module per area in a fixed order; on a repeated key
// the later module's entry stands. Each view adds its texts to its area's module.
import backend from './backend';
import common from './common';
import database from './database';
import dialogs from './dialogs';
import frame from './frame';
import library from './library';
import panels from './panels';
import player from './player';
import playlist from './playlist';
import settings from './settings';
import settingsViews from './settingsViews';
import statistics from './statistics';
import touch from './touch';

export const EN_MODULES: readonly Readonly<Record<string, string>>[] = [backend, common, database, dialogs, frame, library, panels, player, playlist, settings, settingsViews, statistics, touch];

// Without a prototype, so that a name such as "constructor" inside a back-end text is only
// looked up, never found as a member of every object.
export const EN: Readonly<Record<string, string>> = Object.assign(Object.create(null), ...EN_MODULES);
