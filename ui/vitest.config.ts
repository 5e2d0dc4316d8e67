import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['src/lib/logic/**/*.test.ts'],
    environment: 'node',
  },
});
