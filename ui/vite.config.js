import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The desktop web view is Chrome 102; the page is served from app://ui/ so every
// asset URL must be relative.
export default defineConfig({
  plugins: [vue()],
  base: './',
  build: {
    target: 'chrome102',
    outDir: 'dist',
    emptyOutDir: true,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.js'],
    // A case's and a hook's bound: only a fault waits it. Vitest's own (5 s
    // and 10 s) are a few times what a case takes alone, which a busy machine
    // passes by starvation alone.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
})
