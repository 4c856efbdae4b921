// Start-up, in this order: arguments, the package directory, standard output, handlers.

function argument(flag) {
  const args = process.argv.slice(2);
  const at = args.indexOf(flag);
  if (at < 0 || at === args.length - 1) {
    writeErr(`plugin host: missing ${flag}`);
    process.exit(64);
  }
  return args[at + 1];
}

const packageArgument = argument('--package');
entry = argument('--entry');
packageDir = realpathSync(packageArgument);
takeStdout();
process.stdin.on('data', onChunk);
process.stdin.on('end', () => process.exit(0));
process.on('uncaughtException', (error) => {
  writeErr(`plugin crashed: ${describe(error)}`);
  process.exit(70);
});
process.on('unhandledRejection', (reason) => {
  writeErr(`plugin crashed (unhandled rejection): ${describe(reason)}`);
  process.exit(70);
});
