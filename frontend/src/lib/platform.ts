/** Touch builds are recognised by a user agent naming Android, iPhone or iPad. */
export function isTouchBuild(userAgent: string): boolean {
	return /Android|iPhone|iPad/.test(userAgent);
}
