import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The program embeds dist/ as its asset table, so the build stays one script and one style sheet.
export default defineConfig({
  plugins: [vue()],
  server: { port: 1432, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.ts'],
    // A bound against a hung test, not a speed check: on a loaded two-core runner a test that mounts
    // the whole app can take several times its usual second.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
})
