// The platform's back action (the Android back button, Escape on a touch build) closes
// the newest overlay first. Every overlay pushes its close action while it is shown; the
// application root calls handleBack when the platform asks to go back.
import { onDestroy, onMount } from 'svelte';

/** Answering "keep" leaves the handler on the stack (a dialog that went back one level). */
export type BackHandler = () => void | 'keep';

const stack: BackHandler[] = [];

function removeNewest(handler: BackHandler): void {
	const i = stack.lastIndexOf(handler);
	if (i >= 0) stack.splice(i, 1);
}

/** Registers a close action; the result removes it again (its newest occurrence). */
export function pushBackHandler(handler: BackHandler): () => void {
	stack.push(handler);
	let removed = false;
	return () => {
		if (removed) return;
		removed = true;
		removeNewest(handler);
	};
}

/** For a component's script: the handler is registered while the component is mounted. */
export function useBackHandler(handler: BackHandler): void {
	let remove: (() => void) | null = null;
	onMount(() => {
		remove = pushBackHandler(handler);
	});
	onDestroy(() => remove?.());
}

/**
 * Runs the newest handler. False when there is none (the platform then does its own back
 * action); true otherwise. A handler that throws is still taken off the stack, so one
 * broken overlay cannot swallow every later back action.
 */
export function handleBack(): boolean {
	const handler = stack[stack.length - 1];
	if (!handler) return false;
	let answer: void | 'keep' = undefined;
	try {
		answer = handler();
	} finally {
		if (answer !== 'keep') removeNewest(handler);
	}
	return true;
}

